/*
 * Checks, repairs and cuts UTF-8 byte strings, all on top of sequence_at from the header. ASCII
 * bytes pass straight through; any other byte hands its sequence to sequence_at, whose sign tells
 * a whole character from an invalid subpart.
 */
#include "common/utf8.h"

namespace tarvio::utf8 {
namespace {

const std::uint8_t* bytes_of(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

bool is_continuation(char c) {
    // Continuation bytes have the form 10xxxxxx.
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

bool is_valid(std::string_view text) {
    const std::uint8_t* p = bytes_of(text);
    std::size_t i = 0;
    while (i < text.size()) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const int n = sequence_at(p + i, text.size() - i);
        if (n < 0) {
            return false;
        }
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    const std::uint8_t* p = bytes_of(bytes);
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (p[i] < 0x80) {
            text.push_back(bytes[i++]);
            continue;
        }
        const int n = sequence_at(p + i, bytes.size() - i);
        if (n > 0) {
            text.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            text.append(kReplacement);
            // One replacement for the whole invalid subpart: for E2 82 followed by 'b',
            // sequence_at gives -2, so both bytes become one U+FFFD and 'b' is read next.
            i += static_cast<std::size_t>(-n);
        }
    }
    return text;
}

std::size_t floor_cut(std::string_view text, std::size_t at_most) {
    if (at_most >= text.size()) {
        return text.size();
    }
    // Backs up at most three bytes: for at_most 10, the cut stays at 7 or above.
    const std::size_t lowest = at_most > 3 ? at_most - 3 : 0;
    std::size_t cut = at_most;
    while (cut > lowest && is_continuation(text[cut])) {
        --cut;
    }
    return cut;
}

}  // namespace tarvio::utf8
