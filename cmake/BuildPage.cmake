# Builds the page for one program (cmake -P, from tarvio_add_program's build step):
#
#   cmake -Dnpm=NPM -Dpage_dir=frontend -Dorigin=https://... -Dout_dir=DIR
#         -Dcache_dir=DIR -P BuildPage.cmake
#
# The build only reads frontend/: its packages are installed once by the set-up
# (scripts/bootstrap), never by a build, so that any number of builds, in one tree
# or in several, may build the page at the same time. Vite's own lock and cache go
# to cache_dir, which each program of each tree has for itself.
foreach(var npm page_dir origin out_dir cache_dir)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "BuildPage.cmake: ${var} not set")
    endif()
endforeach()

# scripts/bootstrap copies the lock file it installed from beside the packages.
set(lock ${page_dir}/package-lock.json)
set(installed ${page_dir}/node_modules/.bootstrap-lock)
set(fix "run scripts/bootstrap (or: cd frontend && npm ci && cp package-lock.json node_modules/.bootstrap-lock)")
if(NOT EXISTS ${installed})
    message(FATAL_ERROR "The page's npm packages are not installed in ${page_dir}/node_modules: ${fix}")
endif()
file(SHA256 ${lock} lock_hash)
file(SHA256 ${installed} installed_hash)
if(NOT lock_hash STREQUAL installed_hash)
    message(FATAL_ERROR "The page's npm packages in ${page_dir}/node_modules are not those of "
                        "${lock}: ${fix}")
endif()

execute_process(
    COMMAND ${CMAKE_COMMAND} -E env TARVIO_CLOUD_ORIGIN=${origin} TARVIO_PAGE_CACHE_DIR=${cache_dir}
            ${npm} run --silent build -- --outDir ${out_dir} --emptyOutDir --logLevel warn
    WORKING_DIRECTORY ${page_dir}
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "Building the page for ${origin} failed (${result})")
endif()
