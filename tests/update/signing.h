// Release signing for tests: a fresh minisign key pair made by Debian's minisign
// command in a temporary directory, and signatures in the two forms a release
// may carry, encoded as the manifest and the build setting hold them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tarvio::update::test {

enum class SignatureForm { Prehashed, Legacy };

class SigningKey {
public:
    SigningKey();  // fails the running test if minisign does not work

    // base64 of the public-key file (132 to 152 characters).
    const std::string& public_key() const { return m_public_key; }
    // base64 of the .minisig file for `data`.
    std::string sign(const std::vector<std::uint8_t>& data,
                     SignatureForm form = SignatureForm::Prehashed,
                     const std::string& trusted_comment = "tarvio test release") const;

private:
    tarvio::test::TempDir m_dir;
    std::string m_public_key;
};

std::string base64(const std::string& bytes);
std::string unbase64(const std::string& text);
std::string read_file(const std::filesystem::path& path);
// Runs a program without a shell; its exit status (-1 if it could not start).
int run_program(const std::vector<std::string>& argv);

}  // namespace tarvio::update::test
