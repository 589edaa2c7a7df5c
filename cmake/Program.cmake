# The programs of one build tree. They share every library and object file; each
# has one small library of its own: its build settings (common/build_settings.h:
# cloud origin, trusted roots, updater key) and the page built for its origin.
# Nothing chooses between them at run time.
#
#   tarvio_add_program(tarvio-printer SETTINGS tarvio_settings
#                      ORIGIN https://cloud.tarvio.com CA_BUNDLE /etc/ssl/certs/ca-certificates.crt
#                      PUBKEY <base64> | PUBKEY_FILE <file holding it>
#                      [DEPENDS <files the build makes first, e.g. the bundle>])
#
# The settings are an object library, and no library links one: every executable
# that links the libraries names the settings it runs with (tests, benchmarks and
# tools the product's, tarvio_settings). Object files are always linked whole, so
# which settings a program gets never depends on the order of its link line.

option(TARVIO_BUILD_PAGE "Build the page from frontend/ when it is there" ON)

set(tarvio_page_dir ${PROJECT_SOURCE_DIR}/frontend)
find_program(NPM_EXECUTABLE npm)
if(TARVIO_BUILD_PAGE AND EXISTS ${tarvio_page_dir}/package.json AND NPM_EXECUTABLE)
    # The set-up (scripts/bootstrap) installs the page's packages; a build only reads them.
    set(tarvio_build_page ON)
    # Every program's page, and nothing else: cmake --build <tree> --target tarvio_pages.
    add_custom_target(tarvio_pages)
else()
    set(tarvio_build_page OFF)
    message(STATUS "Page: the placeholder page (TARVIO_BUILD_PAGE off, or no frontend/ or npm)")
endif()

function(tarvio_add_program target)
    cmake_parse_arguments(P "" "SETTINGS;ORIGIN;CA_BUNDLE;PUBKEY;PUBKEY_FILE" "DEPENDS"
                          ${ARGN})
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${P_SETTINGS})
    string(REGEX REPLACE "/$" "" origin "${P_ORIGIN}")

    # The page, built for this program's origin into its own folder.
    if(tarvio_build_page)
        # Only the folders are searched recursively: a recursive pattern for a file at
        # the top (index.html) would search node_modules/ too.
        file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS
             ${tarvio_page_dir}/src/* ${tarvio_page_dir}/public/*)
        file(GLOB page_top_files CONFIGURE_DEPENDS
             ${tarvio_page_dir}/index.html ${tarvio_page_dir}/vite.config.*
             ${tarvio_page_dir}/tsconfig*.json ${tarvio_page_dir}/cloud-origin.*)
        list(APPEND page_sources ${page_top_files})
        set(asset_dir ${dir}/page-dist)
        add_custom_command(
            OUTPUT ${dir}/page-dist.stamp
            COMMAND ${CMAKE_COMMAND} -Dnpm=${NPM_EXECUTABLE} -Dpage_dir=${tarvio_page_dir}
                    -Dorigin=${origin} -Dout_dir=${asset_dir} -Dcache_dir=${dir}/page-cache
                    -P ${PROJECT_SOURCE_DIR}/cmake/BuildPage.cmake
            COMMAND ${CMAKE_COMMAND} -E touch ${dir}/page-dist.stamp
            DEPENDS ${page_sources} ${tarvio_page_dir}/package.json
                    ${tarvio_page_dir}/package-lock.json ${PROJECT_SOURCE_DIR}/cmake/BuildPage.cmake
            COMMENT "Building the page of ${target} for ${origin}"
            VERBATIM)
        set(asset_deps ${dir}/page-dist.stamp)
        # A target of its own, for tarvio_pages. The settings wait for it, so that the
        # rule, which Makefiles copy into every target that needs its output, has run
        # before the settings look at it and never runs twice at once.
        add_custom_target(${target}_page DEPENDS ${dir}/page-dist.stamp)
        add_dependencies(tarvio_pages ${target}_page)
    else()
        set(asset_dir ${PROJECT_SOURCE_DIR}/src/context/placeholder)
        file(GLOB_RECURSE asset_deps CONFIGURE_DEPENDS ${asset_dir}/*)
    endif()
    set(icon_rgba ${PROJECT_SOURCE_DIR}/src/context/default-icon-32x32.rgba)
    add_custom_command(
        OUTPUT ${dir}/assets_data.cpp
        COMMAND asset_gen ${dir}/assets_data.cpp ${icon_rgba} ${asset_dir}
        DEPENDS asset_gen ${icon_rgba} ${asset_deps}
        COMMENT "Generating the asset table of ${target}"
        VERBATIM)

    if(P_PUBKEY_FILE)
        set(pubkey_arg -Dpubkey_file=${P_PUBKEY_FILE})
    else()
        set(pubkey_arg -Dpubkey=${P_PUBKEY})
    endif()
    set(template ${PROJECT_SOURCE_DIR}/src/common/build_settings.cpp.in)
    add_custom_command(
        OUTPUT ${dir}/build_settings.cpp
        COMMAND ${CMAKE_COMMAND} -Dorigin=${origin} -Dca_bundle=${P_CA_BUNDLE} ${pubkey_arg}
                -Dtemplate=${template} -Doutput=${dir}/build_settings.cpp
                -P ${PROJECT_SOURCE_DIR}/cmake/WriteBuildSettings.cmake
        DEPENDS ${PROJECT_SOURCE_DIR}/cmake/WriteBuildSettings.cmake
                ${PROJECT_SOURCE_DIR}/cmake/SettingsChecks.cmake ${template} ${P_CA_BUNDLE}
                ${P_PUBKEY_FILE} ${P_DEPENDS}
        COMMENT "Writing the build settings of ${target} (${origin})"
        VERBATIM)

    add_library(${P_SETTINGS} OBJECT ${dir}/build_settings.cpp ${dir}/assets_data.cpp)
    if(tarvio_build_page)
        add_dependencies(${P_SETTINGS} ${target}_page)
    endif()
    # Headers only: the settings define data and use nothing of the libraries.
    target_include_directories(${P_SETTINGS} PRIVATE ${PROJECT_SOURCE_DIR}/src
        $<TARGET_PROPERTY:tarvio_common,INTERFACE_INCLUDE_DIRECTORIES>)

    # The program itself once the window shell builds on this platform.
    if(TARGET tarvio_main)
        add_executable(${target} $<TARGET_OBJECTS:tarvio_main>)
        target_link_libraries(${target} PRIVATE tarvio_shell ${P_SETTINGS})
        if(WIN32)
            # No console; 1 MiB of stack reserved for the main thread.
            target_link_options(${target} PRIVATE -mwindows LINKER:--stack,1048576)
            tarvio_add_windows_resources(${target})
        endif()
    endif()
endfunction()

# The resources of a Windows program: the icon group of icons/icon.ico, a version
# block of the project's version and a manifest that asks for version 6 of the
# common controls.
if(WIN32)
    enable_language(RC)
endif()
set(TARVIO_COMPANY "tarvio")
function(tarvio_add_windows_resources target)
    set(TARVIO_RC_ICON ${PROJECT_SOURCE_DIR}/icons/icon.ico)
    set(TARVIO_RC_MANIFEST ${PROJECT_SOURCE_DIR}/cmake/windows/common-controls.manifest)
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources.rc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/resources.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
    set_source_files_properties(${rc} PROPERTIES
        OBJECT_DEPENDS "${TARVIO_RC_ICON};${TARVIO_RC_MANIFEST}")
endfunction()
