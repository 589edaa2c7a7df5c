# Writes one program's build settings unit; run by the build (cmake -P), so that a
# bundle or key that the build itself makes (the end-to-end program's) can be read:
#   cmake -Dorigin=https://host -Dca_bundle=FILE (-Dpubkey=TEXT | -Dpubkey_file=FILE)
#         -Dtemplate=IN -Doutput=OUT.cpp -P WriteBuildSettings.cmake
include(${CMAKE_CURRENT_LIST_DIR}/SettingsChecks.cmake)

if(pubkey_file)
    file(READ "${pubkey_file}" pubkey)
    string(STRIP "${pubkey}" pubkey)
endif()
tarvio_check_origin("${origin}")
tarvio_check_pubkey("${pubkey}")
tarvio_read_ca_bundle("${ca_bundle}" bundle)
configure_file("${template}" "${output}" @ONLY)
