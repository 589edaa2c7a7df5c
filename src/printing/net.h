// Blocking TCP client pieces shared by printer output and the printer
// connection test: address resolution ("host:port" text, a literal socket address
// taken as it is), connects, whole writes, OS error values.
//
//   auto addresses = TRY(resolve_all("printer.local:9100"));
//   auto socket = TRY(connect_blocking(addresses.front()));
//   TRY(write_all(socket, bytes));
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tarvio::printing {

// An owned socket descriptor.
class Socket {
public:
    explicit Socket(int fd) : m_fd(fd) {}
    Socket(Socket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Socket& operator=(Socket&&) = delete;
    // Closes without a shutdown first.
    ~Socket();
    int fd() const { return m_fd; }

private:
    int m_fd;
};

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    int family() const { return storage.ss_family; }

    // a.b.c.d:port, or [v6]:port
    std::string to_string() const;
};

// The error of a failed system call: the system's text, with its code.
Error os_error(int code);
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

// A connected, blocking socket. A connect that does not complete in time fails
// with an error that has no OS code.
Expected<Socket> connect_with_timeout(const SocketAddress& address,
                                      std::chrono::milliseconds timeout);
// A connected, blocking socket, waiting as long as the system's connect lasts.
Expected<Socket> connect_blocking(const SocketAddress& address);

// Writes all of `data`, repeating short writes.
Expected<void> write_all(const Socket& socket, std::span<const std::uint8_t> data);

}  // namespace tarvio::printing
