// Feeds arbitrary text to the payload pipeline in both framings and checks what
// must always hold: the decoder accepts exactly the canonical padded base64 that
// a plain reference decoder accepts, with the same bytes; the framing is intact;
// the text in it is valid UTF-8 holding none of the folded letters; and it is
// the reference repair and fold of the decoded bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "printing/payload.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

#define check(condition)                                                                 \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #condition); \
            std::abort();                                                                \
        }                                                                                \
    } while (false)

int value_of(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// RFC 4648, standard alphabet, padding required, canonical.
std::optional<Bytes> reference_decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        if (last && text[i + 3] == '=')
            pad = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t group = 0;
        for (int k = 0; k < 4; ++k) {
            int v = k >= 4 - pad ? 0 : value_of(text[i + k]);
            if (v < 0)
                return std::nullopt;
            group = group << 6 | static_cast<std::uint32_t>(v);
        }
        if (pad == 2 && (group & 0xFFFF) != 0)
            return std::nullopt;
        if (pad == 1 && (group & 0xFF) != 0)
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (pad < 2)
            out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (pad < 1)
            out.push_back(static_cast<std::uint8_t>(group));
    }
    return out;
}

// Decodes one code point the slow way; length 0 means an invalid byte.
struct CodePoint {
    std::uint32_t value;
    std::size_t length;
};
CodePoint next_code_point(const Bytes& b, std::size_t i) {
    const std::uint8_t c = b[i];
    if (c < 0x80)
        return {c, 1};
    std::size_t n = c >= 0xF8 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > b.size())
        return {0, 0};
    std::uint32_t v = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((b[i + k] & 0xC0) != 0x80)
            return {0, 0};
        v = v << 6 | (b[i + k] & 0x3F);
    }
    static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return {0, 0};
    return {v, n};
}

bool is_folded_letter(std::uint32_t v) {
    switch (v) {
        case 0xC7:
        case 0xD6:
        case 0xDC:
        case 0xE7:
        case 0xF6:
        case 0xFC:
        case 0x11E:
        case 0x11F:
        case 0x130:
        case 0x131:
        case 0x15E:
        case 0x15F:
            return true;
        default:
            return false;
    }
}

char folded_letter(std::uint32_t v) {
    switch (v) {
        case 0xC7:
            return 'C';
        case 0xD6:
            return 'O';
        case 0xDC:
            return 'U';
        case 0xE7:
            return 'c';
        case 0xF6:
            return 'o';
        case 0xFC:
            return 'u';
        case 0x11E:
            return 'G';
        case 0x11F:
            return 'g';
        case 0x130:
            return 'I';
        case 0x131:
            return 'i';
        case 0x15E:
            return 'S';
        case 0x15F:
            return 's';
        default:
            return 0;
    }
}

// Whether the k bytes at i can begin a well-formed sequence, found by trying to
// complete them rather than from a table of byte ranges.
bool completable(const Bytes& b, std::size_t i, std::size_t k) {
    const std::uint8_t c = b[i];
    const std::size_t n = c >= 0xF8 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || k >= n)
        return false;
    Bytes seq(b.begin() + static_cast<std::ptrdiff_t>(i),
              b.begin() + static_cast<std::ptrdiff_t>(i + k));
    seq.resize(n, 0x80);
    for (int x = 0x80; x <= 0xBF; ++x) {
        seq[k] = static_cast<std::uint8_t>(x);
        if (next_code_point(seq, 0).length == n)
            return true;
    }
    return false;
}

// Each maximal invalid subpart becomes U+FFFD; the twelve letters are folded.
Bytes reference_repair_and_fold(const Bytes& b) {
    Bytes out;
    for (std::size_t i = 0; i < b.size();) {
        const CodePoint cp = next_code_point(b, i);
        if (cp.length != 0) {
            if (const char letter = folded_letter(cp.value)) {
                out.push_back(static_cast<std::uint8_t>(letter));
            } else {
                out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(i),
                           b.begin() + static_cast<std::ptrdiff_t>(i + cp.length));
            }
            i += cp.length;
            continue;
        }
        std::size_t k = 1;
        for (std::size_t m = std::min<std::size_t>(3, b.size() - i); m >= 2; --m) {
            if (completable(b, i, m)) {
                k = m;
                break;
            }
        }
        out.insert(out.end(), {0xEF, 0xBF, 0xBD});
        i += k;
    }
    return out;
}

std::string encode(const std::uint8_t* data, std::size_t size) {
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

void check_text(const Bytes& text) {
    for (std::size_t i = 0; i < text.size();) {
        const CodePoint cp = next_code_point(text, i);
        check(cp.length != 0);
        check(!is_folded_letter(cp.value));
        i += cp.length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto reference = reference_decode(text);
    const auto decoded = tarvio::printing::decode_base64(text);
    check(decoded.has_value() == reference.has_value());
    if (decoded) {
        check(*decoded == *reference);
    }

    // The fuzzer's bytes also go through as a decoded payload, so that repair and
    // fold see arbitrary bytes and not only those that happen to be base64.
    const auto as_payload =
        tarvio::printing::prepare_payload(encode(data, size), tarvio::printing::Framing::Spooler);
    check(as_payload.has_value());
    const Bytes expected_text = reference_repair_and_fold(Bytes(data, data + size));
    check(Bytes(as_payload->begin(), as_payload->end() - 6) == expected_text);
    check_text(expected_text);

    const auto network =
        tarvio::printing::prepare_payload(text, tarvio::printing::Framing::Network);
    const auto spooler =
        tarvio::printing::prepare_payload(text, tarvio::printing::Framing::Spooler);
    check(network.has_value() == reference.has_value());
    check(spooler.has_value() == reference.has_value());
    if (!network) {
        return 0;
    }
    static const Bytes kFeedCut = {0x1B, 0x64, 0x06, 0x1D, 0x56, 0x00};
    const Bytes& n = *network;
    const Bytes& s = *spooler;
    check(n.size() >= 9 && n[0] == 0x1B && n[1] == 0x40);
    check(Bytes(n.end() - 6, n.end()) == kFeedCut);
    check(n[n.size() - 7] == 0x0A);
    check(s.size() >= 6 && Bytes(s.end() - 6, s.end()) == kFeedCut);
    const Bytes spooler_text(s.begin(), s.end() - 6);
    check_text(spooler_text);
    // The network text is the spooler text with a line feed added when missing.
    Bytes network_text(n.begin() + 2, n.end() - 6);
    if (spooler_text.empty() || spooler_text.back() != 0x0A) {
        network_text.pop_back();
    }
    check(network_text == spooler_text);
    // Folding an already folded text changes nothing.
    const std::string as_text(spooler_text.begin(), spooler_text.end());
    check(tarvio::printing::fold_turkish_to_ascii(as_text) == as_text);
    return 0;
}
