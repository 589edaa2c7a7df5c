# The Windows tree (cross-compiled with cmake/windows/toolchain.cmake), first
# stage: the sources that build for Windows as they are, as libraries of the same
# names as the Linux tree's, and their tests, run under Wine. What is left out
# needs its Windows home behind a platform seam first:
#   common   posix/executable.cpp and posix/shared_library.cpp (their Windows
#            homes go in windows/), files.cpp, log.cpp (POSIX files, localtime_r)
#   queue    store.cpp (POSIX file modes and descriptors); so no test links yet
#   printing net.cpp, raw_tcp.cpp (BSD sockets), cups_spooler.cpp (CUPS)
#   cloud    job.cpp (newlocale, strtod_l); net: the HTTPS client; workers on them
#   context  context.cpp and the asset tests: the program's settings and asset
#            table, made by a build tool (asset_gen) that a cross build has to run
#            under Wine
#   app, shell: on the above, or GTK/WebKit
# Test support: support/windows/ holds the Windows homes of its helpers.
# Included by the top-level CMakeLists.txt, which stops after it.
set(src ${PROJECT_SOURCE_DIR}/src)
set(tests ${PROJECT_SOURCE_DIR}/tests)

find_package(fmt REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

configure_file(${src}/common/identity.h.in ${CMAKE_BINARY_DIR}/generated/common/identity.h @ONLY)

add_library(tarvio_common ${src}/common/error.cpp ${src}/common/clock.cpp
            ${src}/common/semver.cpp ${src}/common/task.cpp ${src}/common/utf8.cpp)
target_include_directories(tarvio_common PUBLIC ${src} ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(tarvio_common PUBLIC fmt::fmt-header-only Threads::Threads)

add_library(tarvio_queue ${src}/queue/sqlite.cpp ${src}/queue/queues.cpp)
target_link_libraries(tarvio_queue PUBLIC tarvio_common PRIVATE SQLite::SQLite3)

add_library(tarvio_printing ${src}/printing/payload.cpp ${src}/printing/destination.cpp
            ${src}/printing/spooler.cpp)
target_link_libraries(tarvio_printing PUBLIC tarvio_common)

add_library(tarvio_workers ${src}/workers/worker_flags.cpp)
target_link_libraries(tarvio_workers PUBLIC tarvio_common)

add_library(tarvio_context ${src}/context/acl.cpp ${src}/context/assets.cpp)
target_link_libraries(tarvio_context PUBLIC tarvio_common PRIVATE PkgConfig::BROTLI)

add_library(tarvio_test_support ${tests}/support/windows/threads.cpp)
target_include_directories(tarvio_test_support PUBLIC ${tests})
target_link_libraries(tarvio_test_support PUBLIC tarvio_common GTest::gtest)

enable_testing()
include(GoogleTest)
# Test discovery runs each test program once at build time: a cold Wine takes
# seconds to start it.
function(tarvio_add_windows_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
    list(TRANSFORM T_SOURCES PREPEND ${tests}/)
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} tarvio_test_support GTest::gmock
                                          GTest::gtest_main)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120)
endfunction()

tarvio_add_windows_test(common_test
    SOURCES common/error_test.cpp common/clock_test.cpp common/task_test.cpp
            common/semver_test.cpp common/utf8_test.cpp
    LIBS tarvio_common)
tarvio_add_windows_test(printing_test
    SOURCES printing/payload_test.cpp printing/destination_test.cpp printing/spooler_test.cpp
    LIBS tarvio_printing PkgConfig::SODIUM)
tarvio_add_windows_test(workers_test
    SOURCES workers/worker_flags_test.cpp
    LIBS tarvio_workers)
tarvio_add_windows_test(context_test SOURCES context/acl_test.cpp LIBS tarvio_context)
