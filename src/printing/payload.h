// Turns a job's base64 payload into the bytes an ESC/POS receipt printer gets:
// strict base64 decoding, UTF-8 repair (each maximal invalid sequence becomes
// U+FFFD), folding of Turkish letters to ASCII, and one of two framings.
//
//   auto bytes = prepare_payload("SGVsbG8=", Framing::Network);
//   // 1B 40 'H' 'e' 'l' 'l' 'o' 0A 1B 64 06 1D 56 00
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarvio::printing {

using Bytes = std::vector<std::uint8_t>;

enum class Framing {
    // ESC @, the text, LF unless the text ends with one, feed six lines, cut.
    Network,
    // The text, feed six lines, cut: no initialise and no added LF.
    Spooler,
};

// RFC 4648 with the standard alphabet and padding required: whole four-character
// groups, canonical padding and zero unused bits; any other character, white
// space and line breaks included, is refused. "" decodes to no bytes.
Expected<Bytes> decode_base64(std::string_view text);

// Replaces each of the twelve Turkish letters (Ç Ö Ü ç ö ü Ğ ğ İ ı Ş ş) by its
// ASCII letter; every other character is copied unchanged.
std::string fold_turkish_to_ascii(std::string_view text);

// Decode, repair, fold and frame in one buffer. The error is the decoder's own,
// without context: each caller adds its own outer text.
Expected<Bytes> prepare_payload(std::string_view base64, Framing framing);

}  // namespace tarvio::printing
