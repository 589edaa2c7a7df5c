/*
 * Checks a minisign signature over a byte span against a public key, both given as base64 of whole
 * minisign files. verify_minisign decodes and splits each file with decode_base64 and lines_of,
 * and unpacks the fixed-size binary line into PublicKey or Signature. It then checks, in this
 * order, the key ids, the signature over the data, and the global signature over the signature
 * plus the trusted comment. The first failing step ends the check with its reason, and the trusted
 * comment is returned only after all three pass.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

namespace tarvio::update {
namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Decoded from the second line of a key file: two algorithm bytes, then the key id, then the
// Ed25519 key, so a valid line decodes to 2 + 8 + 32 = 42 bytes.
struct PublicKey {
    std::array<std::uint8_t, kKeyIdBytes> key_id{};
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

// prehashed records whether the signature covers a hash of the data rather than the data itself.
// trusted_comment is the third line with its prefix cut.
struct Signature {
    bool prehashed = false;
    std::array<std::uint8_t, kKeyIdBytes> key_id{};
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
};

Expected<std::vector<std::uint8_t>> decode_base64(std::string_view text, const char* what) {
    // sodium_init may be called repeatedly, and it must succeed before the library's other
    // functions are used.
    if (sodium_init() < 0) {
        return Error("libsodium could not be initialised");
    }
    // Every 4 base64 characters give at most 3 bytes, and the 3 extra bytes are slack. A
    // 12-character text gets room for 12 bytes, of which at most 9 are filled; len then trims the
    // vector to the real count.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    // A null end pointer makes the decoder strict: the whole text must be base64.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return Error(std::string(what) + " is not valid base64");
    }
    out.resize(len);
    return out;
}

// The lines of a decoded key or signature file; a final line feed and carriage
// returns before line feeds are allowed.
std::vector<std::string_view> lines_of(std::string_view text) {
    // Example: "a\r\nb\n" gives "a" and "b", because the final line feed leaves the text empty and
    // adds no empty last line. "a\n\nb" keeps its empty middle line and so fails the line counts
    // below.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto pos = text.find('\n');
        std::string_view line = text.substr(0, pos);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (pos == std::string_view::npos) {
            break;
        }
        text.remove_prefix(pos + 1);
    }
    return lines;
}

std::string to_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

Expected<PublicKey> parse_public_key(std::string_view encoded) {
    const std::string file = to_text(TRY(decode_base64(encoded, "the public key")));
    auto lines = lines_of(file);
    // A key file must hold exactly the comment line and the key line.
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
        return Error("the public key is not a minisign public key file");
    }
    auto raw = TRY(decode_base64(lines[1], "the public key line"));
    if (raw.size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || raw[0] != 'E' ||
        raw[1] != 'd') {
        return Error("the public key is not an Ed25519 minisign key");
    }
    PublicKey key;
    std::memcpy(key.key_id.data(), raw.data() + 2, kKeyIdBytes);
    std::memcpy(key.key.data(), raw.data() + 2 + kKeyIdBytes, key.key.size());
    return key;
}

Expected<Signature> parse_signature(std::string_view encoded) {
    const std::string file = to_text(TRY(decode_base64(encoded, "the signature")));
    auto lines = lines_of(file);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
        !lines[2].starts_with(kTrustedPrefix)) {
        return Error("the signature is not a minisign signature file");
    }
    auto raw = TRY(decode_base64(lines[1], "the signature line"));
    // Signatures accept both algorithm letters, unlike keys, and the second byte decides
    // prehashing.
    if (raw.size() != 2 + kKeyIdBytes + crypto_sign_BYTES || raw[0] != 'E' ||
        (raw[1] != 'D' && raw[1] != 'd')) {
        return Error("unsupported signature algorithm");
    }
    Signature sig;
    sig.prehashed = raw[1] == 'D';
    std::memcpy(sig.key_id.data(), raw.data() + 2, kKeyIdBytes);
    std::memcpy(sig.signature.data(), raw.data() + 2 + kKeyIdBytes, sig.signature.size());
    // Kept as text after the prefix. The global signature check below depends on it byte for byte,
    // trailing spaces included.
    sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    auto global = TRY(decode_base64(lines[3], "the global signature"));
    if (global.size() != crypto_sign_BYTES) {
        return Error("the global signature has the wrong length");
    }
    std::memcpy(sig.global_signature.data(), global.data(), global.size());
    return sig;
}

}  // namespace

Expected<std::string> verify_minisign(std::string_view public_key_base64,
                                      std::string_view signature_base64,
                                      std::span<const std::uint8_t> data) {
    const PublicKey key = TRY(parse_public_key(public_key_base64));
    const Signature sig = TRY(parse_signature(signature_base64));
    // Compared before any cryptography, so a signature from another key is reported as such rather
    // than as a mismatch.
    if (key.key_id != sig.key_id) {
        return Error("the signature was made with another key (key ids differ)");
    }

    int verified = -1;
    if (sig.prehashed) {
        // crypto_generichash with its largest output length gives the 64-byte hash that prehashed
        // signatures are made over.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(),
                                               key.key.data());
    } else {
        verified = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(),
                                               key.key.data());
    }
    if (verified != 0) {
        return Error("the signature does not match the data");
    }

    // The signature bytes are followed directly by the comment's bytes, with no separator, so
    // changing either the comment or the signature breaks this check.
    std::vector<std::uint8_t> global_message(sig.signature.begin(), sig.signature.end());
    global_message.insert(global_message.end(), sig.trusted_comment.begin(),
                          sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global_message.data(),
                                    global_message.size(), key.key.data()) != 0) {
        return Error("the global signature does not match the trusted comment");
    }
    return sig.trusted_comment;
}

}  // namespace tarvio::update
