# The build's check of the updater key against key files as minisign writes them.
#
#   cmake -Dchecks=<cmake/SettingsChecks.cmake> -Dproduct_key=<base64> -P pubkey_check_test.cmake
#
# Each case runs the check in a cmake of its own, as a refused key ends the run.
cmake_minimum_required(VERSION 3.25)
if(DEFINED key)
    include(${checks})
    tarvio_check_pubkey("${key}")
    return()
endif()

# A key whose id begins with a zero byte: minisign writes 14 hex digits, not 16.
set(short_id_key "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTg0ODREMzNDRUExMjAKUldRZ29jNHpUVWhZQUdWbk9mNnVvKzl6cnpOWElQNmRoN1BKU1J5eDE4aDh4SXZzcU5DMEpYN2IK")
string(SUBSTRING "${product_key}" 0 151 cut_key)
string(REPLACE "d" "-" foreign_key "${product_key}")
set(cases
    "product key|${product_key}|0"
    "key id without leading zeros|${short_id_key}|0"
    "cut short|${cut_key}|1"
    "not base64|${foreign_key}|1"
    "empty||1")
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 name)
    list(GET fields 1 key_text)
    list(GET fields 2 refused)
    execute_process(COMMAND ${CMAKE_COMMAND} -Dchecks=${checks} -Dkey=${key_text}
                            -P ${CMAKE_CURRENT_LIST_FILE}
                    RESULT_VARIABLE code OUTPUT_QUIET ERROR_VARIABLE err)
    if(refused AND code EQUAL 0)
        message(FATAL_ERROR "${name}: accepted")
    elseif(NOT refused AND NOT code EQUAL 0)
        message(FATAL_ERROR "${name}: refused: ${err}")
    endif()
endforeach()
