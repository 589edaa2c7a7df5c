/*
 * Binds OpenSSL once per process in a function-local static; openssl_library() passes the stored
 * result to opened_table, and openssl() dereferences it unchecked.
 */
#include "net/openssl_library.h"

#include "net/library_binding.h"

namespace tarvio::net {
namespace {

const Expected<OpenSslLibrary>& opened() {
    static const Expected<OpenSslLibrary> library = bind_openssl();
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
