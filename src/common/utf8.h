// UTF-8 for the whole program, with one repair policy: each maximal invalid
// subpart (the longest start of a well-formed sequence, or a single byte that
// starts none) becomes one U+FFFD, as Unicode recommends and as the Web's decoders
// do. Well-formed means no overlong forms, no surrogates, nothing past U+10FFFF.
//
//   utf8::lossy("a\xE2\x82" "b")      -> "a\uFFFDb"   (one replacement for the cut-off E2 82)
//   utf8::is_valid(text)
//   text.substr(0, utf8::floor_cut(text, 64))   // at most 64 bytes, whole characters
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvio::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length (2 to 4) of the well-formed sequence at p, whose first byte is not
// ASCII, or minus the length of its maximal invalid subpart (-1 to -3). Reads at
// most `available` bytes. Inline: the payload's repair runs it per character.
inline int sequence_at(const std::uint8_t* p, std::size_t available) {
    const std::uint8_t lead = p[0];
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    int continuation;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
    } else if (lead == 0xE0) {
        continuation = 2;
        low = 0xA0;  // no overlong forms
    } else if (lead == 0xED) {
        continuation = 2;
        high = 0x9F;  // no surrogates
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        continuation = 2;
    } else if (lead == 0xF0) {
        continuation = 3;
        low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        continuation = 3;
    } else if (lead == 0xF4) {
        continuation = 3;
        high = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;  // a stray continuation byte, C0, C1 or F5..FF
    }
    for (int i = 1; i <= continuation; ++i) {
        if (static_cast<std::size_t>(i) >= available || p[i] < low || p[i] > high) {
            return -i;
        }
        low = 0x80;
        high = 0xBF;
    }
    return continuation + 1;
}

// True when every byte belongs to a well-formed sequence.
bool is_valid(std::string_view text);

// `bytes` as text, repaired as above.
std::string lossy(std::string_view bytes);

// The largest cut at or below `at_most` that splits no character of `text`: it
// backs over at most three continuation bytes, so bytes that are no text are cut
// near `at_most` all the same.
std::size_t floor_cut(std::string_view text, std::size_t at_most);

}  // namespace tarvio::utf8
