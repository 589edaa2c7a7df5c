/*
 * Tests verify_minisign against signatures made by the minisign tool through test::SigningKey. A
 * valid prehashed or legacy signature yields its trusted comment, and each kind of tampering or
 * malformed input must fail with its own message. with_line and line_of decode a base64 signature
 * file, treat it as newline-separated lines and re-encode it. Cases can thus change the key-id
 * line (index 1) or the trusted-comment line (index 2) and leave the rest as signed.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>

#include "signing.h"

namespace tarvio::update {
namespace {

using test::SignatureForm;
using test::SigningKey;

std::vector<std::uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// Rewrites one line of a base64 signature file and encodes it again.
std::string with_line(const std::string& signature, int index, const std::string& line) {
    // Lines are split on '\n' and each is written back followed by '\n', so the file keeps its
    // layout; lines.at throws std::out_of_range for an index past the last line.
    std::string file = test::unbase64(signature);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t pos; (pos = file.find('\n', start)) != std::string::npos; start = pos + 1) {
        lines.push_back(file.substr(start, pos - start));
    }
    lines.at(index) = line;
    std::string out;
    for (const auto& l : lines) {
        out += l + "\n";
    }
    return test::base64(out);
}

std::string line_of(const std::string& signature, int index) {
    // Skips `index` newlines from the start; the returned text runs up to the next newline and
    // does not include it.
    std::string file = test::unbase64(signature);
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) {
        start = file.find('\n', start) + 1;
    }
    return file.substr(start, file.find('\n', start) - start);
}

class MinisignTest : public ::testing::Test {
protected:
    SigningKey key;
    SigningKey other;
    std::vector<std::uint8_t> package = bytes(
        "\x7f"
        "ELF the new program");
};

// As the build takes it: minisign writes the key id without leading zeros, so one
// key in 256 has a shorter file.
TEST_F(MinisignTest, PublicKeyHasTheConfiguredForm) {
    EXPECT_GE(key.public_key().size(), 132u);
    EXPECT_LE(key.public_key().size(), 152u);
    EXPECT_EQ(key.public_key().size() % 4, 0u);
}

TEST_F(MinisignTest, AcceptsPrehashedAndLegacySignatures) {
    // Both forms must verify and return the trusted comment exactly as it was signed.
    for (auto form : {SignatureForm::Prehashed, SignatureForm::Legacy}) {
        auto r =
            verify_minisign(key.public_key(),
                            key.sign(package, form, "tarvio-printer 1.0.10 linux-x86_64"), package);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(*r, "tarvio-printer 1.0.10 linux-x86_64") << "the signed trusted comment";
    }
}

TEST_F(MinisignTest, RefusesWhatDoesNotMatch) {
    const std::string good = key.sign(package);
    const std::string legacy = key.sign(package, SignatureForm::Legacy);
    auto changed = package;
    // Flipping the low bit of the last byte is the smallest possible change to the data.
    changed.back() ^= 1;

    // Another key's signature with our key id in place of its own: only the
    // Ed25519 check can catch it.
    std::string forged_line = test::unbase64(line_of(other.sign(package), 1));
    const std::string our_line = test::unbase64(line_of(good, 1));
    // Decoded bytes 2 to 9 of the signature line, the key id after the two-byte algorithm tag, are
    // overwritten with ours, so the key-id check passes and only the signature check can refuse
    // it.
    forged_line.replace(2, 8, our_line.substr(2, 8));
    const std::string forged = with_line(good, 1, test::base64(forged_line));

    // The trusted-comment case must fail on the global signature, not the data signature, since
    // only the comment line was changed.
    struct Case {
        const char* name;
        std::string signature;
        std::vector<std::uint8_t> data;
        const char* error;
    } cases[] = {
        {"changed package", good, changed, "the signature does not match the data"},
        {"changed package, legacy", legacy, changed, "the signature does not match the data"},
        {"another key", other.sign(package), package,
         "the signature was made with another key (key ids differ)"},
        {"another key, same key id", forged, package, "the signature does not match the data"},
        {"changed trusted comment", with_line(good, 2, "trusted comment: 1.0.99"), package,
         "the global signature does not match the trusted comment"},
        {"missing global signature",
         test::base64(test::unbase64(good).substr(
             0, test::unbase64(good).rfind('\n', test::unbase64(good).size() - 2) + 1)),
         package, "the signature is not a minisign signature file"},
        {"not base64", "not base64!", package, "the signature is not valid base64"},
        {"unknown algorithm", with_line(good, 1, test::base64("Xx" + our_line.substr(2))), package,
         "unsupported signature algorithm"},
    };
    // Each case checks the exact message, so these strings fix which check in verify_minisign
    // refuses each kind of input.
    for (const auto& c : cases) {
        auto r = verify_minisign(key.public_key(), c.signature, c.data);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
}

TEST_F(MinisignTest, RefusesMalformedPublicKey) {
    const std::string signature = key.sign(package);
    // Valid base64 that is too short for a key file must give the file-form error, not the base64
    // one.
    EXPECT_EQ(verify_minisign("AAAA", signature, package).error().display(),
              "the public key is not a minisign public key file");
    // Appending '=' to the encoded key breaks its base64 length, so this fails before the file
    // form is examined.
    EXPECT_EQ(verify_minisign(key.public_key() + "=", signature, package).error().display(),
              "the public key is not valid base64");
    // The bare key line, without its comment line, is not what the setting holds.
    std::string file = test::unbase64(key.public_key());
    // Everything after the first newline is kept, so the comment line is dropped and only the key
    // line is encoded.
    std::string bare = test::base64(file.substr(file.find('\n') + 1));
    EXPECT_FALSE(verify_minisign(bare, signature, package));
}

}  // namespace
}  // namespace tarvio::update
