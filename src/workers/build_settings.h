// Values fixed when the program is built (CMake cache variables TARVIO_CLOUD_ORIGIN
// and TARVIO_CA_BUNDLE); nothing at run time changes them.
#pragma once

#include <string_view>

namespace tarvio::workers {

// The cloud service's origin: scheme, host and optional port, no path
// (default "https://cloud.tarvio.com").
std::string_view default_cloud_origin();

// The PEM bundle of trusted root certificates, read from TARVIO_CA_BUNDLE at build
// time (default: Debian's /etc/ssl/certs/ca-certificates.crt).
std::string_view embedded_root_certificates();

}  // namespace tarvio::workers
