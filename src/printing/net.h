// Address resolution for network printing and the printer connection test: a
// "host:port" text to socket addresses (a literal socket address taken as it
// is), and OS error codes as messages show them. Above the socket seam.
//
//   auto addresses = TRY(resolve_all("printer.local:9100"));
//   auto socket = TRY(connect_blocking(addresses.front()));
//   TRY(write_all(*socket, bytes));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "printing/socket.h"

namespace tarvio::printing {

// An error's OS code as shown in messages: "Some(111)" or "None".
std::string os_code(std::optional<int> code);

std::optional<std::uint16_t> parse_port(std::string_view text);
// "a.b.c.d:port" or "[v6]:port", without the resolver.
std::optional<SocketAddress> parse_literal(std::string_view text);

// Every stream address for "host:port", in the resolver's order: a literal socket
// address as it is, otherwise the text is split at its last colon and the host
// resolved. Failures read "DNS resolve failed for {address}: ..."; a name with no
// address gives an empty list.
Expected<std::vector<SocketAddress>> resolve_all(const std::string& address);

}  // namespace tarvio::printing
