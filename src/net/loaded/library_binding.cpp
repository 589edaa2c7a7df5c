// The libraries as the system installs them, opened at the first request.
#include "net/library_binding.h"

namespace tarvio::net {
namespace {

// The OpenSSL build: the roots go in through an OpenSSL SSL_CTX.
constexpr const char* kCurlSoname = "libcurl.so.4";
// libssl's dependencies are searched too: the libcrypto functions resolve through it.
constexpr const char* kSslSoname = "libssl.so.3";

}  // namespace

Expected<CurlLibrary> bind_curl() {
    return TARVIO_OPEN_LIBRARY(CurlLibrary, kCurlSoname, TARVIO_CURL_FUNCTIONS);
}

Expected<OpenSslLibrary> bind_openssl() {
    return TARVIO_OPEN_LIBRARY(OpenSslLibrary, kSslSoname, TARVIO_OPENSSL_FUNCTIONS);
}

}  // namespace tarvio::net
