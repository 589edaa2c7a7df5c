// Where a network print goes. A caller builds one for a single print and hands it
// to printer output by reference; nothing of it is kept after the call.
//
//   Destination d = Raw9100{"192.168.1.50", 9100};
//   fmt_destination(d)  -> Raw9100 { host: "192.168.1.50", port: 9100 }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tarvio::printing {

inline constexpr std::uint16_t kRawPort = 9100;

// A network printer reached over raw TCP; `host` is kept as the job gave it.
struct Raw9100 {
    std::string host;
    std::uint16_t port = kRawPort;

    bool operator==(const Raw9100&) const = default;
};

// A named printer queue. Printer output has no queue of its own for it: it sends
// to port 9100 of the host called `name`, with a warning.
struct Queue {
    std::string name;

    bool operator==(const Queue&) const = default;
};

using Destination = std::variant<Raw9100, Queue>;

// The debug text that the log lines show, e.g. Queue { name: "Bar\n" }.
std::string fmt_destination(const Destination& destination);

// A text between double quotes with ", \, tab, LF, CR and NUL written as \", \\,
// \t, \n, \r, \0 and every other control character as \u{hex}.
std::string quote_debug(std::string_view text);

}  // namespace tarvio::printing
