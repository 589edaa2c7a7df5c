// The pipeline works in place in the buffer that it returns: the decoder writes
// the bytes behind the room for ESC @, and the repair and fold pass moves them
// down (folding only shrinks the text). Only an invalid UTF-8 sequence can need
// more room than it had, and only then is the buffer grown, once.
#include "printing/payload.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>
#include "common/utf8.h"

namespace tarvio::printing {
namespace {

constexpr std::array<std::uint8_t, 2> kInitialise = {0x1B, 0x40};
constexpr std::array<std::uint8_t, 6> kFeedAndCut = {0x1B, 0x64, 0x06, 0x1D, 0x56, 0x00};
constexpr std::uint8_t kLineFeed = 0x0A;
constexpr std::array<std::uint8_t, 3> kReplacement = {0xEF, 0xBF, 0xBD};  // U+FFFD

// The ASCII letter for each two-byte letter with lead byte C3, C4 or C5, by
// (lead - C3) * 64 + the low six bits of the second byte; 0 for the others.
constexpr std::array<char, 3 * 64> kFolded = [] {
    std::array<char, 3 * 64> table{};
    const struct {
        std::uint8_t lead, next;
        char letter;
    } letters[] = {
        {0xC3, 0x87, 'C'}, {0xC3, 0x96, 'O'}, {0xC3, 0x9C, 'U'},  // Ç Ö Ü
        {0xC3, 0xA7, 'c'}, {0xC3, 0xB6, 'o'}, {0xC3, 0xBC, 'u'},  // ç ö ü
        {0xC4, 0x9E, 'G'}, {0xC4, 0x9F, 'g'}, {0xC4, 0xB0, 'I'},  // Ğ ğ İ
        {0xC4, 0xB1, 'i'}, {0xC5, 0x9E, 'S'}, {0xC5, 0x9F, 's'},  // ı Ş ş
    };
    for (const auto& l : letters) {
        table[(l.lead - 0xC3) * 64 + (l.next & 0x3F)] = l.letter;
    }
    return table;
}();

// The ASCII letter for a two-byte sequence (next is a continuation byte), or 0.
inline char fold_pair(std::uint8_t lead, std::uint8_t next) {
    const unsigned row = static_cast<unsigned>(lead) - 0xC3;
    return row < 3 ? kFolded[row * 64 + (next & 0x3F)] : 0;
}

// The high bits of eight bytes: zero when all of them are ASCII.
inline std::uint64_t high_bits(const std::uint8_t* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word & 0x8080808080808080ULL;
}

// Repairs and folds in[r, n) into out from w on. `out` may be `in` (in place):
// then the writer never passes the reader, and the pass stops with false where a
// replacement character would need more room than the bytes it replaces left.
// Otherwise `out` must have room for 3 bytes per remaining input byte.
bool repair_and_fold(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t& r,
                     std::size_t& w) {
    const bool in_place = in == out;
    while (r < n) {
        // ASCII runs go eight bytes at a time. While the text is still where it
        // belongs nothing moves; once the writer is eight bytes or more behind the
        // reader (or writes elsewhere), whole words are stored, even the one that
        // ends the run, as what they overwrite has been read.
        if (in_place && w == r) {
            while (r + 8 <= n) {
                const std::uint64_t high = high_bits(in + r);
                if (high != 0) {
                    r += static_cast<std::size_t>(std::countr_zero(high)) / 8;
                    break;
                }
                r += 8;
            }
            w = r;
        } else if (!in_place || r - w >= 8) {
            while (r + 8 <= n) {
                std::uint64_t word;
                std::memcpy(&word, in + r, sizeof word);
                std::memcpy(out + w, &word, sizeof word);
                const std::uint64_t high = word & 0x8080808080808080ULL;
                if (high != 0) {
                    const auto ascii = static_cast<std::size_t>(std::countr_zero(high)) / 8;
                    r += ascii;
                    w += ascii;
                    break;
                }
                r += 8;
                w += 8;
            }
        } else {
            while (r + 8 <= n && high_bits(in + r) == 0) {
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
        // Two-byte letters, the Turkish ones among them, are the usual case.
        if (c >= 0xC2 && c <= 0xDF && r + 1 < n && (in[r + 1] & 0xC0) == 0x80) {
            const char folded = fold_pair(c, in[r + 1]);
            if (folded != 0) {
                out[w++] = static_cast<std::uint8_t>(folded);
            } else {
                out[w] = c;
                out[w + 1] = in[r + 1];
                w += 2;
            }
            r += 2;
            continue;
        }
        const int length = utf8::sequence_at(in + r, n - r);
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

// The value of each base64 letter; kNotBase64 for every other byte, '=' included.
constexpr std::uint8_t kNotBase64 = 0x80;
constexpr std::array<std::uint8_t, 256> kBase64Values = [] {
    std::array<std::uint8_t, 256> values{};
    values.fill(kNotBase64);
    const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint8_t i = 0; i < 64; ++i) {
        values[static_cast<unsigned char>(letters[i])] = i;
    }
    return values;
}();

// Decodes into out[offset...], which has room for text.size() / 4 * 3 bytes, and
// returns the number of bytes written. Our own decoder: libsodium's accepts bytes
// above 0x7F as letters.
Expected<std::size_t> decode_into(std::string_view text, Bytes& out, std::size_t offset) {
    const std::size_t n = text.size();
    if (n == 0) {
        return std::size_t{0};
    }
    if (n % 4 != 0) {
        return Error(describe_base64_fault(text));
    }
    const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
    std::uint8_t* o = out.data() + offset;
    std::uint8_t seen = 0;  // the OR of every value: kNotBase64 shows a bad byte
    const std::size_t whole_groups = n / 4 - 1;  // the last group may be padded
    for (std::size_t g = 0; g < whole_groups; ++g, in += 4, o += 3) {
        const std::uint8_t a = kBase64Values[in[0]];
        const std::uint8_t b = kBase64Values[in[1]];
        const std::uint8_t c = kBase64Values[in[2]];
        const std::uint8_t d = kBase64Values[in[3]];
        seen |= a | b | c | d;
        const std::uint32_t v = std::uint32_t{a} << 18 | std::uint32_t{b} << 12 |
                                std::uint32_t{c} << 6 | std::uint32_t{d};
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
    }
    const std::size_t padding = in[3] != '=' ? 0 : in[2] != '=' ? 1 : 2;
    const std::uint8_t a = kBase64Values[in[0]];
    const std::uint8_t b = kBase64Values[in[1]];
    const std::uint8_t c = padding == 2 ? 0 : kBase64Values[in[2]];
    const std::uint8_t d = padding >= 1 ? 0 : kBase64Values[in[3]];
    seen |= a | b | c | d;
    // Canonical padding: the bits that no output byte takes must be zero.
    const bool canonical =
        padding == 0 || (padding == 1 && (c & 0x03) == 0) || (padding == 2 && (b & 0x0F) == 0);
    if ((seen & kNotBase64) != 0 || !canonical) {
        return Error(describe_base64_fault(text));
    }
    const std::uint32_t v =
        std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | std::uint32_t{d};
    o[0] = static_cast<std::uint8_t>(v >> 16);
    if (padding < 2) {
        o[1] = static_cast<std::uint8_t>(v >> 8);
    }
    if (padding < 1) {
        o[2] = static_cast<std::uint8_t>(v);
    }
    return whole_groups * 3 + 3 - padding;
}

}  // namespace

Expected<Bytes> decode_base64(std::string_view text) {
    Bytes out(text.size() / 4 * 3);
    const std::size_t written = TRY(decode_into(text, out, 0));
    out.resize(written);
    return out;
}

std::string fold_turkish_to_ascii(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c >= 0xC3 && c <= 0xC5 && i + 1 < text.size() &&
            (static_cast<std::uint8_t>(text[i + 1]) & 0xC0) == 0x80) {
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

    const std::size_t decoded = TRY(decode_into(base64, out, prefix));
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
