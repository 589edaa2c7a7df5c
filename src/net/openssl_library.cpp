#include "net/openssl_library.h"

namespace tarvio::net {
namespace {

// libssl's dependencies are searched too: the libcrypto functions resolve through it.
constexpr const char* kSslSoname = "libssl.so.3";

const Expected<OpenSslLibrary>& opened() {
    static const Expected<OpenSslLibrary> library =
        TARVIO_OPEN_LIBRARY(OpenSslLibrary, kSslSoname, TARVIO_OPENSSL_FUNCTIONS);
    return library;
}

}  // namespace

Expected<const OpenSslLibrary*> openssl_library() {
    return opened_table(opened());
}

const OpenSslLibrary& openssl() {
    return *opened();
}

}  // namespace tarvio::net
