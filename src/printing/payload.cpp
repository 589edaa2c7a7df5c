// The pipeline works in place in the buffer that it returns: the decoder writes
// the bytes behind the room for ESC @, and the repair and fold pass moves them
// down (folding only shrinks the text). Only an invalid UTF-8 sequence can need
// more room than it had, and only then is the buffer grown, once.
#include "printing/payload.h"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <cstring>

namespace tarvio::printing {
namespace {

constexpr std::array<std::uint8_t, 2> kInitialise = {0x1B, 0x40};
constexpr std::array<std::uint8_t, 6> kFeedAndCut = {0x1B, 0x64, 0x06, 0x1D, 0x56, 0x00};
constexpr std::uint8_t kLineFeed = 0x0A;
constexpr std::array<std::uint8_t, 3> kReplacement = {0xEF, 0xBF, 0xBD};  // U+FFFD

// The ASCII letter for a two-byte Turkish letter, or 0.
inline char fold_pair(std::uint8_t lead, std::uint8_t next) {
    switch (lead) {
        case 0xC3:
            switch (next) {
                case 0x87:
                    return 'C';  // Ç
                case 0x96:
                    return 'O';  // Ö
                case 0x9C:
                    return 'U';  // Ü
                case 0xA7:
                    return 'c';  // ç
                case 0xB6:
                    return 'o';  // ö
                case 0xBC:
                    return 'u';  // ü
                default:
                    return 0;
            }
        case 0xC4:
            switch (next) {
                case 0x9E:
                    return 'G';  // Ğ
                case 0x9F:
                    return 'g';  // ğ
                case 0xB0:
                    return 'I';  // İ
                case 0xB1:
                    return 'i';  // ı
                default:
                    return 0;
            }
        case 0xC5:
            switch (next) {
                case 0x9E:
                    return 'S';  // Ş
                case 0x9F:
                    return 's';  // ş
                default:
                    return 0;
            }
        default:
            return 0;
    }
}

// The length of the well-formed UTF-8 sequence at p (2 to 4), or minus the length
// of its maximal invalid subpart (-1 to -3). p[0] is not ASCII.
inline int sequence_at(const std::uint8_t* p, std::size_t available) {
    const std::uint8_t lead = p[0];
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    int continuation;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
    } else if (lead == 0xE0) {
        continuation = 2;
        low = 0xA0;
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

inline bool all_ascii(const std::uint8_t* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return (word & 0x8080808080808080ULL) == 0;
}

// Repairs and folds in[r, n) into out from w on. `out` may be `in` (in place):
// then the writer never passes the reader, and the pass stops with false where a
// replacement character would need more room than the bytes it replaces left.
// Otherwise `out` must have room for 3 bytes per remaining input byte.
bool repair_and_fold(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t& r,
                     std::size_t& w) {
    const bool in_place = in == out;
    while (r < n) {
        if (in_place && w == r) {
            while (r + 8 <= n && all_ascii(in + r)) {
                r += 8;  // already where it belongs
            }
            w = r;
        } else {
            while (r + 8 <= n && all_ascii(in + r)) {
                std::memmove(out + w, in + r, 8);
                r += 8;
                w += 8;
            }
        }
        if (r == n) {
            break;
        }
        const std::uint8_t c = in[r];
        if (c < 0x80) {
            out[w++] = c;
            ++r;
            continue;
        }
        const int length = sequence_at(in + r, n - r);
        if (length == 2) {
            if (const char folded = fold_pair(c, in[r + 1])) {
                out[w++] = static_cast<std::uint8_t>(folded);
                r += 2;
                continue;
            }
        }
        if (length > 0) {
            std::memmove(out + w, in + r, static_cast<std::size_t>(length));
            r += static_cast<std::size_t>(length);
            w += static_cast<std::size_t>(length);
            continue;
        }
        const auto invalid = static_cast<std::size_t>(-length);
        if (in_place && w + kReplacement.size() > r + invalid) {
            return false;
        }
        std::memcpy(out + w, kReplacement.data(), kReplacement.size());
        r += invalid;
        w += kReplacement.size();
    }
    return true;
}

bool is_base64_letter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Says what is wrong with a text that the decoder refused; only runs on failure.
std::string describe_base64_fault(std::string_view text) {
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            const bool last = i + 1 == n;
            const bool before_last = i + 2 == n && text[n - 1] == '=';
            if (n % 4 == 0 && (last || before_last)) {
                continue;
            }
            return fmt::format("misplaced padding at offset {}", i);
        }
        if (!is_base64_letter(c)) {
            return fmt::format("invalid character 0x{:02X} at offset {}", c, i);
        }
    }
    if (n % 4 != 0) {
        return fmt::format("length {} is not a multiple of 4 (padding missing)", n);
    }
    return "non-zero unused bits in the last group";
}

// Decodes into out[offset...]; returns the number of bytes written.
Expected<std::size_t> decode_into(std::string_view text, Bytes& out, std::size_t offset,
                                  std::size_t room) {
    std::size_t written = 0;
    // No ignored characters and no end pointer: the whole text must be valid.
    if (sodium_base642bin(out.data() + offset, room, text.data(), text.size(), nullptr, &written,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return Error(describe_base64_fault(text));
    }
    return written;
}

}  // namespace

Expected<Bytes> decode_base64(std::string_view text) {
    const std::size_t room = text.size() / 4 * 3;
    Bytes out(room);
    const std::size_t written = TRY(decode_into(text, out, 0, room));
    out.resize(written);
    return out;
}

std::string fold_turkish_to_ascii(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c >= 0xC3 && c <= 0xC5 && i + 1 < text.size()) {
            if (const char folded = fold_pair(c, static_cast<std::uint8_t>(text[i + 1]))) {
                out.push_back(folded);
                ++i;
                continue;
            }
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}

Expected<Bytes> prepare_payload(std::string_view base64, Framing framing) {
    const std::size_t prefix = framing == Framing::Network ? kInitialise.size() : 0;
    const std::size_t trailer = 1 + kFeedAndCut.size();  // LF and feed-and-cut at most
    const std::size_t room = base64.size() / 4 * 3;
    Bytes out(prefix + room + trailer);

    const std::size_t decoded = TRY(decode_into(base64, out, prefix, room));
    std::size_t r = 0;
    std::size_t w = 0;
    if (!repair_and_fold(out.data() + prefix, decoded, out.data() + prefix, r, w)) {
        // Invalid UTF-8 whose replacements outgrow the bytes they replace.
        const Bytes rest(out.begin() + static_cast<std::ptrdiff_t>(prefix + r),
                         out.begin() + static_cast<std::ptrdiff_t>(prefix + decoded));
        out.resize(prefix + w + rest.size() * kReplacement.size() + trailer);
        std::size_t rest_r = 0;
        repair_and_fold(rest.data(), rest.size(), out.data() + prefix, rest_r, w);
    }

    std::size_t end = prefix + w;
    if (framing == Framing::Network) {
        std::memcpy(out.data(), kInitialise.data(), kInitialise.size());
        if (w == 0 || out[end - 1] != kLineFeed) {
            out[end++] = kLineFeed;
        }
    }
    std::memcpy(out.data() + end, kFeedAndCut.data(), kFeedAndCut.size());
    out.resize(end + kFeedAndCut.size());
    return out;
}

}  // namespace tarvio::printing
