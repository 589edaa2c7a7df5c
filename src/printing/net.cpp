/*
 * Turns "host:port" text into socket addresses. resolve_all takes a literal address from
 * parse_literal when it can; otherwise it splits the text at the last colon, checks the port and
 * the host, and calls lookup. Each failure is wrapped by resolver_error under the "DNS resolve
 * failed for" context.
 */
#include "printing/net.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace tarvio::printing {
namespace {

Error resolver_error(std::string cause, const std::string& address) {
    return Error(std::move(cause)).context(fmt::format("DNS resolve failed for {}", address));
}

}  // namespace

std::string os_code(std::optional<int> code) {
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    std::uint16_t port = 0;
    const char* end = text.data() + text.size();
    // The digit check refuses signs, spaces and empty text before from_chars runs; from_chars then
    // refuses values over 65535 as out of range: "0080" gives 80, while "65536" and "+1" give
    // nothing.
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    auto [ptr, ec] = std::from_chars(text.data(), end, port);
    if (ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return port;
}

std::optional<SocketAddress> parse_literal(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto port = parse_port(text.substr(colon + 1));
    std::string_view host = text.substr(0, colon);
    if (!port || host.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // Brackets mark IPv6: "[::1]:9100" passes "::1" and 9100 with V6; any other host text is
    // passed whole with V4.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return ip_address(std::string(host.substr(1, host.size() - 2)), *port, IpVersion::V6);
    }
    return ip_address(std::string(host), *port, IpVersion::V4);
}

Expected<std::vector<SocketAddress>> resolve_all(const std::string& address) {
    if (auto literal = parse_literal(address)) {
        return std::vector<SocketAddress>{*literal};
    }
    const std::size_t colon = address.rfind(':');
    // This is reached only when no literal matched, and text without any colon cannot be split
    // into a host and a port.
    if (colon == std::string::npos) {
        return resolver_error("invalid socket address", address);
    }
    const std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (!parse_port(port)) {
        return resolver_error("invalid port value", address);
    }
    if (host.find('\0') != std::string::npos) {
        return resolver_error("host name contains a NUL byte", address);
    }
    auto found = lookup(host, port);
    if (!found) {
        return resolver_error("failed to look up address information: " + found.error().display(),
                              address);
    }
    return found;
}

}  // namespace tarvio::printing
