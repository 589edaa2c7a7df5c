// Blocking TCP client sockets, the platform's part of network printing: an owned
// socket, a socket address, and the few calls that printer output and the printer
// connection test make on them. One home per platform: posix/socket.cpp (BSD
// sockets), windows/socket.cpp (Windows Sockets 2, started once per process).
//
//   auto socket = TRY(connect_with_timeout(address, 5s));
//   set_no_delay(*socket);
//   TRY(write_all(*socket, bytes));
//   auto closed = shut_down_and_drain(*socket, kCloseWait);
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tarvio::printing {

// An owned socket. Closed without a shutdown first when it goes.
class Socket {
public:
    // A descriptor on POSIX, a SOCKET on Windows; both fit.
    using Native = std::uintptr_t;
    // -1 as a descriptor, INVALID_SOCKET as a SOCKET.
    static constexpr Native kInvalid = ~Native{0};

    explicit Socket(Native native) : m_native(native) {}
    Socket(Socket&& other) noexcept : m_native(std::exchange(other.m_native, kInvalid)) {}
    Socket& operator=(Socket&&) = delete;
    ~Socket();

    Native native() const { return m_native; }
    bool valid() const { return m_native != kInvalid; }

private:
    Native m_native;
};

// An IPv4 or IPv6 address with its port, in the platform's own form.
struct SocketAddress {
    // The size of sockaddr_storage on both platforms.
    alignas(8) std::array<unsigned char, 128> storage{};
    std::uint32_t length = 0;

    // a.b.c.d:port, or [v6]:port
    std::string to_string() const;
};

enum class IpVersion { V4, V6 };

// The error of a failed system call (errno, or a Windows system or Windows
// Sockets code): the system's text, with its code.
Error os_error(int code);

// `host` as a literal address of the given version (no brackets), or nothing.
std::optional<SocketAddress> ip_address(const std::string& host, std::uint16_t port,
                                        IpVersion version);

// The system resolver's stream addresses for `host` and `port`, in its order. A
// failure holds the resolver's own text alone.
Expected<std::vector<SocketAddress>> lookup(const std::string& host, const std::string& port);

// A connected, blocking socket. A connect that does not complete in time fails
// with an error that has no OS code.
Expected<Socket> connect_with_timeout(const SocketAddress& address,
                                      std::chrono::milliseconds timeout);
// A connected, blocking socket, waiting as long as the system's connect lasts.
Expected<Socket> connect_blocking(const SocketAddress& address);

// Nagle's algorithm off and a bound on every blocking send. Best effort: false
// when the system refused.
bool set_no_delay(const Socket& socket);
bool set_send_timeout(const Socket& socket, std::chrono::milliseconds timeout);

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
