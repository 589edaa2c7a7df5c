/*
 * Builds the debug text that log lines show: quote_debug escapes a string byte by byte, and
 * fmt_destination prints whichever alternative a Destination holds, with its strings passed
 * through quote_debug.
 */
#include "printing/destination.h"

#include <fmt/format.h>

namespace tarvio::printing {

std::string quote_debug(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080..U+009F, the second block of control characters.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

std::string fmt_destination(const Destination& destination) {
    if (const auto* raw = std::get_if<Raw9100>(&destination)) {
        return fmt::format("Raw9100 {{ host: {}, port: {} }}", quote_debug(raw->host), raw->port);
    }
    // Destination has only these two alternatives, so a value that is not Raw9100 is a Queue.
    return fmt::format("Queue {{ name: {} }}", quote_debug(std::get<Queue>(destination).name));
}

}  // namespace tarvio::printing
