// A throw-away certificate authority and server certificate, made at run time so
// that no private key lives in the repository.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarvio::test {

struct TestCertificates {
    std::string ca_pem;          // the CA certificate, to be trusted by clients
    std::string server_pem;      // the server certificate, signed by the CA
    std::string server_key_pem;  // the server's private key
};

// names: subject alternative names beside 127.0.0.1, ::1 and localhost; an IP
// address literal becomes an IP entry, anything else a DNS entry.
Expected<TestCertificates> make_test_certificates(const std::vector<std::string>& names);

// The same, with the server certificate signed by an existing CA (PEM texts of its
// certificate and private key) instead of a new one.
Expected<TestCertificates> make_test_certificates(const std::vector<std::string>& names,
                                                  const std::string& ca_pem,
                                                  const std::string& ca_key_pem);

// Writes ca.pem, server.pem and server.key (mode 0600) into dir, creating it.
Expected<void> write_test_certificates(const TestCertificates& certs,
                                       const std::filesystem::path& dir);

}  // namespace tarvio::test
