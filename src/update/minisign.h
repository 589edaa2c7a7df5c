// Verification of minisign signatures with libsodium, as a release is signed:
//
//   minisign -S -s release.key -m tarvio-printer    (prehashed, algorithm "ED")
//   minisign -S -l -s release.key -m tarvio-printer (legacy, algorithm "Ed")
//
// Both texts arrive base64-encoded once more: the public key as the base64 of the
// whole public-key file (152 characters for most keys), the signature as the
// base64 of the whole .minisig file. The key ids must match, the signature must
// hold over the data (or over its BLAKE2b-512 hash for "ED"), and the global
// signature must hold over the signature and the trusted comment, so a changed
// comment is refused as well.
// What the signer wrote as the trusted comment comes back only from a signature
// that holds, so a caller can rely on it:
//
//   auto comment = TRY(verify_minisign(key, signature, package));
//   if (comment != "tarvio-printer 1.0.10 linux-x86_64") { ... }
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvio::update {

// The trusted comment, once everything has verified.
Expected<std::string> verify_minisign(std::string_view public_key_base64,
                                      std::string_view signature_base64,
                                      std::span<const std::uint8_t> data);

}  // namespace tarvio::update
