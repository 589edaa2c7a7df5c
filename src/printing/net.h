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

// How long a printer may take, after the end of the data, to read it all and close.
inline constexpr std::chrono::milliseconds kCloseWait{3000};

enum class PeerClose {
    Closed,    // the peer read everything and closed its side
    TimedOut,  // the peer still held its side open when the wait ran out
};

// Ends the sending side and reads and drops whatever the peer sends until it closes
// its side or `wait` runs out, so that the socket is closed with no input left
// unread. A close with unread input sends a reset instead of a FIN, and a printer
// that gets one drops all it has not yet read (printers with automatic status back
// send a few bytes as soon as they accept). Fails when the peer resets.
Expected<PeerClose> shut_down_and_drain(const Socket& socket, std::chrono::milliseconds wait);

}  // namespace tarvio::printing
