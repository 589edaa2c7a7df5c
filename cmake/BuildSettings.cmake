# The settings that the product is built with (cloud origin, trusted roots, updater
# key): their cache variables and their checks at configure time. A program's
# settings unit is written at build time by WriteBuildSettings.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/SettingsChecks.cmake)

set(TARVIO_CLOUD_ORIGIN "https://cloud.tarvio.com" CACHE STRING
    "Origin (https://host[:port]) of the cloud service: jobs, acknowledgements, pairing, updates")
set(TARVIO_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle of the root certificates the cloud client trusts, embedded at build time")
# The public half of the release signing key: the base64 text of a minisign
# public-key file. The secret half is kept off the repository (see README).
set(TARVIO_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNThDRkQ1RjgyMUIzODg0NQpSV1JGaUxNaCtOWFBXQnpQald4eFk3UG1QcWJ0VW1pdkxoSWdtbXdIL2JLK3pnM28yaWE2WmZqSQo="
    CACHE STRING "Updater public key: base64 of a minisign public-key file (132 to 152 characters)")

# An origin may be written with a trailing "/"; the endpoints add their own.
string(REGEX REPLACE "/$" "" TARVIO_CLOUD_ORIGIN_CLEAN "${TARVIO_CLOUD_ORIGIN}")
tarvio_check_origin("${TARVIO_CLOUD_ORIGIN_CLEAN}")
tarvio_check_pubkey("${TARVIO_UPDATER_PUBKEY}")
tarvio_read_ca_bundle("${TARVIO_CA_BUNDLE}" unused_bundle_text)
unset(unused_bundle_text)
