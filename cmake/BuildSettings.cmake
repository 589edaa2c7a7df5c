# The settings that a program is built with (cloud origin, trusted roots, updater
# key), their checks, and the writer of a program's settings unit.
#
# Included by the top-level CMakeLists.txt: defines the product's cache variables
# and checks them. Run by the build as a script (cmake -P) to write one program's
# unit; at build time, so that a bundle or key that the build itself makes (the
# end-to-end program's) can be read:
#   cmake -Dorigin=https://host -Dca_bundle=FILE (-Dpubkey=TEXT | -Dpubkey_file=FILE)
#         -Dtemplate=IN -Doutput=OUT.cpp -P BuildSettings.cmake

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

if(CMAKE_SCRIPT_MODE_FILE)
    if(pubkey_file)
        file(READ "${pubkey_file}" pubkey)
        string(STRIP "${pubkey}" pubkey)
    endif()
    tarvio_check_origin("${origin}")
    tarvio_check_pubkey("${pubkey}")
    tarvio_read_ca_bundle("${ca_bundle}" bundle)
    configure_file("${template}" "${output}" @ONLY)
    return()
endif()

set(TARVIO_CLOUD_ORIGIN "https://cloud.tarvio.com" CACHE STRING
    "Origin (https://host[:port]) of the cloud service: jobs, acknowledgements, pairing, updates")
set(TARVIO_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle of the root certificates the cloud client trusts, embedded at build time")
# The public half of the release signing key: the base64 text of a minisign
# public-key file. The secret half is kept off the repository (see README).
set(TARVIO_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNThDRkQ1RjgyMUIzODg0NQpSV1JGaUxNaCtOWFBXQnpQald4eFk3UG1QcWJ0VW1pdkxoSWdtbXdIL2JLK3pnM28yaWE2WmZqSQo="
    CACHE STRING "Updater public key: base64 of a minisign public-key file (152 characters)")

# An origin may be written with a trailing "/"; the endpoints add their own.
string(REGEX REPLACE "/$" "" TARVIO_CLOUD_ORIGIN_CLEAN "${TARVIO_CLOUD_ORIGIN}")
tarvio_check_origin("${TARVIO_CLOUD_ORIGIN_CLEAN}")
tarvio_check_pubkey("${TARVIO_UPDATER_PUBKEY}")
tarvio_read_ca_bundle("${TARVIO_CA_BUNDLE}" unused_bundle_text)
unset(unused_bundle_text)
