// The libraries linked into the program: their functions are known at link time
// and binding them cannot fail.
#include "net/library_binding.h"

#define TARVIO_LINKED_MEMBER_(name) table.name = &::name;

namespace tarvio::net {

Expected<CurlLibrary> bind_curl() {
    CurlLibrary table;
    TARVIO_CURL_FUNCTIONS(TARVIO_LINKED_MEMBER_)
    return table;
}

Expected<OpenSslLibrary> bind_openssl() {
    OpenSslLibrary table;
    TARVIO_OPENSSL_FUNCTIONS(TARVIO_LINKED_MEMBER_)
    return table;
}

}  // namespace tarvio::net
