// OpenSSL's part in building the certificate store that libcurl's TLS connections
// share, bound when the first store is built (net/library_binding.h). Where the
// libraries are opened at run time, libcurl needs the same ones, so they are mapped
// once the first request is made in any case; the start does without them.
//
//   const OpenSslLibrary* ssl = TRY(openssl_library());
//   X509_STORE* store = ssl->X509_STORE_new();
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "common/error.h"
#include "common/shared_library.h"

namespace tarvio::net {

// clang-format off
#define TARVIO_OPENSSL_FUNCTIONS(X) \
    X(X509_STORE_new) X(X509_STORE_free) X(X509_STORE_set_flags) X(X509_STORE_add_cert) \
    X(X509_free) X(BIO_new_mem_buf) X(BIO_free) X(PEM_read_bio_X509) X(ERR_clear_error) \
    X(ERR_peek_last_error) X(SSL_CTX_set1_cert_store)
// clang-format on

struct OpenSslLibrary {
    TARVIO_OPENSSL_FUNCTIONS(TARVIO_LIBRARY_FUNCTION)
};

// Binds libssl (and with it libcrypto) the first time; the same result after.
Expected<const OpenSslLibrary*> openssl_library();

// The opened library, where a successful openssl_library() came first.
const OpenSslLibrary& openssl();

}  // namespace tarvio::net
