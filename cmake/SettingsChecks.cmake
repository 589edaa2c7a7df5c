# The checks of a program's build settings (cloud origin, updater key, CA bundle),
# shared by the configure step (BuildSettings.cmake) and the build step that writes
# a program's settings unit (WriteBuildSettings.cmake).

function(tarvio_check_origin origin)
    if(NOT origin MATCHES "^https://[]A-Za-z0-9.:[-]+$")
        message(FATAL_ERROR "the cloud origin must be https://host[:port], got '${origin}'")
    endif()
endfunction()

# minisign writes the key id in its file's first line without leading zeros: a key
# whose id begins with a zero byte (one in 256) has a shorter file than 152
# characters of base64 (1 to 16 hex digits: 98 to 113 bytes, 132 to 152 characters).
function(tarvio_check_pubkey pubkey)
    string(LENGTH "${pubkey}" length)
    math(EXPR rest "${length} % 4")
    if(length LESS 132 OR length GREATER 152 OR NOT rest EQUAL 0
       OR NOT pubkey MATCHES "^[A-Za-z0-9+/]+=*$")
        message(FATAL_ERROR "the updater key must be the base64 text of a minisign "
                            "public-key file (132 to 152 characters)")
    endif()
endfunction()

# Sets `out` to the bundle's text.
function(tarvio_read_ca_bundle file out)
    if(NOT EXISTS "${file}")
        message(FATAL_ERROR "CA bundle: no file at '${file}'")
    endif()
    file(READ "${file}" text)
    string(FIND "${text}" ")tarvio_pem\"" delimiter_at)
    if(NOT delimiter_at EQUAL -1 OR NOT text MATCHES "-----BEGIN CERTIFICATE-----")
        message(FATAL_ERROR "CA bundle: '${file}' is no PEM certificate bundle")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()
