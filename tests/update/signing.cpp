/*
 * Test helpers built on the minisign command-line tool and libsodium's base64. SigningKey makes a
 * key pair in its own directory on construction. Its sign() writes the data to a file, runs
 * minisign on it and returns the signature file as standard base64. run_program starts a program
 * found on PATH with its standard output discarded and reports its exit status.
 */
#include "signing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>

extern char** environ;

namespace tarvio::update::test {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string base64(const std::string& bytes) {
    // sodium_base64_ENCODED_LEN counts room for the terminating NUL that sodium_bin2base64 writes;
    // removing it leaves exactly the encoded text.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::string unbase64(const std::string& text) {
    // Decoded data is never longer than its base64 text, so text.size() bytes are enough room.
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        // The test is marked failed and an empty string returned, so callers go on with empty data
        // rather than stopping.
        ADD_FAILURE() << "not base64: " << text;
        return {};
    }
    out.resize(len);
    return out;
}

int run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // The strings are copied so that their non-const data() pointers can fill the char* array
    // posix_spawnp takes.
    std::vector<std::string> copy = argv;
    for (auto& a : copy) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    // -1 covers both a failed start and an end by a signal, apart from every exit status from 0 to
    // 255.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

SigningKey::SigningKey() {
    const auto pub = m_dir / "release.pub";
    const auto sec = m_dir / "release.key";
    // The whole public key file, comment line included, is kept in base64, the form
    // verify_minisign is given.
    EXPECT_EQ(run_program({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}), 0);
    m_public_key = base64(read_file(pub));
}

std::string SigningKey::sign(const std::vector<std::uint8_t>& data, SignatureForm form,
                             const std::string& trusted_comment) const {
    const auto file = m_dir / "package";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::streamsize>(data.size()));
    }
    std::vector<std::string> argv = {
        "minisign", "-S",          "-s", (m_dir / "release.key").string(),
        "-m",       file.string(), "-t", trusted_comment};
    if (form == SignatureForm::Legacy) {
        argv.push_back("-l");
    }
    EXPECT_EQ(run_program(argv), 0);
    // Every call rewrites the same package file, and minisign's signature is read back from beside
    // it with ".minisig" appended.
    return base64(read_file(file.string() + ".minisig"));
}

}  // namespace tarvio::update::test
