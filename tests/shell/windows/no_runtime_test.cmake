# Starts the program under Wine, which has no WebView2 runtime: once with the
# loader beside it (the runtime is missing), once without it (the loader is
# missing). Each start must end with exit code 101 and the shell's failed-run
# message on standard error.
#
#   cmake -Dprogram=<exe> -Dloader=<WebView2Loader.dll> -Dwine=<wine-run> -Dwork=<dir> -P no_runtime_test.cmake
foreach(case runtime loader)
    set(dir ${work}/${case})
    file(REMOVE_RECURSE ${dir})
    file(MAKE_DIRECTORY ${dir})
    file(COPY ${program} DESTINATION ${dir})
    if(case STREQUAL "runtime")
        file(COPY ${loader} DESTINATION ${dir})
        set(expected "creating the WebView2 environment")
    else()
        set(expected "loading WebView2Loader.dll")
    endif()
    get_filename_component(name ${program} NAME)
    execute_process(COMMAND ${wine} ${dir}/${name}
                    RESULT_VARIABLE code ERROR_VARIABLE err OUTPUT_VARIABLE out
                    TIMEOUT 120)
    if(NOT code EQUAL 101)
        message(FATAL_ERROR "${case} missing: exit code ${code}, expected 101\nstderr: ${err}\nstdout: ${out}")
    endif()
    string(FIND "${err}" "error while running the Tarvio Printer application: " at)
    string(FIND "${err}" "${expected}" at_cause)
    if(at EQUAL -1 OR at_cause EQUAL -1)
        message(FATAL_ERROR "${case} missing: stderr lacks the failed-run message with "
                            "\"${expected}\":\n${err}")
    endif()
    message(STATUS "${case} missing: ${err}")
endforeach()
