// What differs between the programs of one build tree (the product and the
// end-to-end program): the cloud service, the roots it is trusted by and the key
// that update packages are signed with. Each executable links the generated
// definitions it runs with by name: the programs their own, tests and tools the
// product's (cmake/Program.cmake). Nothing chooses between them at run time.
//
//   auto client = build_cloud_client(build::cloud_origin(), roots);
#pragma once

#include <string_view>

namespace tarvio::build {

// The cloud service: scheme, host and optional port, no path and no trailing "/"
// (the product's: the CMake cache variable TARVIO_CLOUD_ORIGIN).
std::string_view cloud_origin();

// The PEM bundle of the root certificates the native HTTPS client trusts, read
// when the program was built (the product's: TARVIO_CA_BUNDLE).
std::string_view root_certificates();

// The base64 text of the minisign public-key file that update packages must be
// signed with (the product's: TARVIO_UPDATER_PUBKEY).
std::string_view updater_pubkey();

}  // namespace tarvio::build
