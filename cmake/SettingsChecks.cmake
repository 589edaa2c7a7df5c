# The checks of a program's build settings (cloud origin, updater key, CA bundle),
# shared by the configure step (BuildSettings.cmake) and the build step that writes
# a program's settings unit (WriteBuildSettings.cmake).

function(tarvio_check_origin origin)
    if(NOT origin MATCHES "^https://[]A-Za-z0-9.:[-]+$")
        message(FATAL_ERROR "the cloud origin must be https://host[:port], got '${origin}'")
    endif()
endfunction()

function(tarvio_check_pubkey pubkey)
    string(LENGTH "${pubkey}" length)
    if(NOT length EQUAL 152 OR NOT pubkey MATCHES "^[A-Za-z0-9+/]+=*$")
        message(FATAL_ERROR "the updater key must be the 152-character base64 text of a "
                            "minisign public-key file")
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
