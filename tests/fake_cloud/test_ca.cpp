/*
 * Builds a throw-away certificate authority and a server certificate signed by it, both on P-256
 * keys, and returns all three as PEM text. Each overload of make_test_certificates gets a CA,
 * either freshly self-signed or read from PEM and checked against its key. It then hands that CA
 * to server_certificate, which makes the server key and certificate. write_test_certificates puts
 * the three texts on disk. OpenSSL objects are held in unique_ptrs with the Free deleter, so every
 * early return releases them.
 */
#include "fake_cloud/test_ca.h"

#include <fstream>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tarvio::test {
namespace {

// One overload per OpenSSL type held here, so Key, Cert and memory BIOs free themselves on every
// return path.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// OpenSSL's own reading of an address, the one its IP: names go through.
bool is_ip_literal(const std::string& name) {
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(name.c_str());
    ASN1_OCTET_STRING_free(address);
    return address != nullptr;
}

// Builds the extension from OpenSSL's config text (such as critical,CA:FALSE). The issuer and
// subject are set in the context because the keyid and hash values need them to find key
// identifiers. Returns false if the text is refused or the extension cannot be added.
bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) {
        return false;
    }
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Fills the fields the CA and the server certificate share; the caller then sets the issuer, adds
// the extensions and signs.
Cert new_certificate(EVP_PKEY* key, const char* common_name) {
    Cert cert(X509_new());
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F;  // positive
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Version value 2 means X.509 v3, which the extensions need.
    X509_set_version(cert.get(), 2);
    // Valid from one hour ago for 30 days, so a client whose clock runs a little behind still
    // accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    return cert;
}

// The std::string copies the bytes out while the BIO still owns the buffer that data points into.
std::string to_pem(X509* cert) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string to_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    // Written unencrypted: no cipher and no passphrase.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

Expected<TestCertificates> server_certificate(const std::vector<std::string>& names, X509* ca,
                                              EVP_PKEY* ca_key) {
    Key server_key(EVP_EC_gen("P-256"));
    if (!server_key) {
        return Error("test CA: key generation failed");
    }
    std::string san = "IP:127.0.0.1,IP:::1,DNS:localhost";
    for (const std::string& name : names) {
        san += (is_ip_literal(name) ? ",IP:" : ",DNS:") + name;
    }
    Cert server = new_certificate(server_key.get(), "localhost");
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca));
    // The && chain stops at the first failure. The certificate cannot issue others, its key may
    // only sign, and it is marked for server authentication.
    const bool ok = add_extension(server.get(), ca, NID_basic_constraints, "critical,CA:FALSE") &&
                    add_extension(server.get(), ca, NID_key_usage, "critical,digitalSignature") &&
                    add_extension(server.get(), ca, NID_ext_key_usage, "serverAuth") &&
                    add_extension(server.get(), ca, NID_subject_alt_name, san) &&
                    add_extension(server.get(), ca, NID_authority_key_identifier, "keyid") &&
                    X509_sign(server.get(), ca_key, EVP_sha256()) > 0;
    if (!ok) {
        return Error("test CA: making the server certificate failed");
    }
    return TestCertificates{to_pem(ca), to_pem(server.get()), to_pem(server_key.get())};
}

}  // namespace

Expected<TestCertificates> make_test_certificates(const std::vector<std::string>& names) {
    Key ca_key(EVP_EC_gen("P-256"));
    if (!ca_key) {
        return Error("test CA: key generation failed");
    }
    Cert ca = new_certificate(ca_key.get(), "Tarvio Test CA");
    // Self-signed: the issuer is the CA's own subject, and the CA also serves as its own issuer
    // for the extensions and the signature.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    const bool ok =
        add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") &&
        add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
        add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
        X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0;
    if (!ok) {
        return Error("test CA: making the CA certificate failed");
    }
    return server_certificate(names, ca.get(), ca_key.get());
}

Expected<TestCertificates> make_test_certificates(const std::vector<std::string>& names,
                                                  const std::string& ca_pem,
                                                  const std::string& ca_key_pem) {
    std::unique_ptr<BIO, Free> cert_bio(
        BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size())));
    std::unique_ptr<BIO, Free> key_bio(
        BIO_new_mem_buf(ca_key_pem.data(), static_cast<int>(ca_key_pem.size())));
    Cert ca(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    Key ca_key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    if (!ca || !ca_key) {
        return Error("test CA: the given CA certificate or key is no PEM");
    }
    // A key that belongs to another certificate would sign server certificates that no client
    // could verify against ca_pem, so it is refused here.
    if (X509_check_private_key(ca.get(), ca_key.get()) != 1) {
        return Error("test CA: the given key does not belong to the CA certificate");
    }
    return server_certificate(names, ca.get(), ca_key.get());
}

Expected<void> write_test_certificates(const TestCertificates& certs,
                                       const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return Error("creating " + dir.string() + ": " + ec.message());
    }
    // Each pair holds a file name and a pointer to the matching PEM text, so the loop does not
    // copy the texts.
    for (const auto& [file, text] :
         {std::pair{"ca.pem", &certs.ca_pem}, std::pair{"server.pem", &certs.server_pem},
          std::pair{"server.key", &certs.server_key_pem}}) {
        const fs::path path = dir / file;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // The key file's mode is narrowed right after the stream creates the file and before any
        // key text is written into it.
        if (std::string_view(file) == "server.key") {
            fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
        }
        out << *text;
        // A failed write ends the loop with an error; files written before it stay in place.
        if (!out.flush()) {
            return Error("writing " + path.string());
        }
    }
    return {};
}

}  // namespace tarvio::test
