# Cross-compiles for Windows x86_64 with Debian's mingw-w64, POSIX-threads variant
# (the win32-threads one has no std::mutex), and runs what it builds under Wine.
#
#   cmake -S . -B build/windows --toolchain cmake/windows/toolchain.cmake \
#         -DTARVIO_WINDOWS_DEPS=$(scripts/windows-deps)
#
# TARVIO_WINDOWS_DEPS is the folder of the third-party libraries built for
# Windows (scripts/windows-deps); without it only the compiler's own sysroot is
# searched (enough to build those libraries themselves).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TARVIO_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARVIO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARVIO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TARVIO_MINGW}-windres)

# try_compile projects read this file again: hand them the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARVIO_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${TARVIO_MINGW} ${TARVIO_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config sees the Windows libraries only, never the build machine's.
if(TARVIO_WINDOWS_DEPS)
    set(ENV{PKG_CONFIG_LIBDIR} ${TARVIO_WINDOWS_DEPS}/lib/pkgconfig)
else()
    set(ENV{PKG_CONFIG_LIBDIR} /usr/${TARVIO_MINGW}/lib/pkgconfig)
endif()
set(ENV{PKG_CONFIG_PATH} "")

# One file per program: the compiler's run-time libraries (libstdc++, libgcc,
# winpthread) linked in rather than beside it as DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# The same for zlib: its import library and the static one that libcurl's
# pkg-config flags pull in must not meet in one link.
set(ZLIB_USE_STATIC_LIBS ON)

# Tests and test discovery run the programs under Wine, in a prefix of the build
# tree's own (cmake/windows/wine-run).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
