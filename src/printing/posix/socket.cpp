// The POSIX home of the socket seam: BSD sockets on descriptors.
#include "printing/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace tarvio::printing {
namespace {

using namespace std::chrono_literals;

// Both lookup and from copy up to sizeof(sockaddr_storage) bytes into storage, so this check keeps
// every native address the platform can return inside the buffer.
static_assert(sizeof(sockaddr_storage) <= sizeof(SocketAddress::storage));

// Turns the stored Native value back into the int descriptor that the system calls take.
int fd(const Socket& socket) {
    return static_cast<int>(socket.native());
}

// socket() returns -1 on failure, which becomes kInvalid so that valid() is false and the
// destructor closes nothing; any other descriptor is widened unchanged.
Socket::Native owned(int fd) {
    return fd < 0 ? Socket::kInvalid : static_cast<Socket::Native>(fd);
}

// The storage bytes viewed as a sockaddr for connect and for reading the family; storage is
// 8-aligned for this.
const sockaddr* raw(const SocketAddress& address) {
    return reinterpret_cast<const sockaddr*>(address.storage.data());
}

// The family sits in the common sockaddr header, so it can be read before the address is known to
// be IPv4 or IPv6.
int family(const SocketAddress& address) {
    return raw(address)->sa_family;
}

// Copies a sockaddr_in or sockaddr_in6 into storage and sets length to its native size, for
// example 16 bytes for a sockaddr_in on Linux.
template <typename T>
SocketAddress from(const T& native) {
    SocketAddress address;
    std::memcpy(address.storage.data(), &native, sizeof native);
    address.length = sizeof native;
    return address;
}

}  // namespace

// A moved-from Socket holds kInvalid, so each descriptor is closed by exactly one owner; the
// result of close is not checked.
Socket::~Socket() {
    if (valid()) {
        ::close(fd(*this));
    }
}

std::string SocketAddress::to_string() const {
    // INET6_ADDRSTRLEN fits either text form; zero-filling leaves the text empty if inet_ntop
    // fails.
    char text[INET6_ADDRSTRLEN] = {};
    if (family(*this) == AF_INET) {
        sockaddr_in v4{};
        // Copying into a local native struct avoids reading the byte array through a differently
        // typed pointer.
        std::memcpy(&v4, storage.data(), sizeof v4);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return fmt::format("{}:{}", text, ntohs(v4.sin_port));
    }
    sockaddr_in6 v6{};
    std::memcpy(&v6, storage.data(), sizeof v6);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    if (v6.sin6_scope_id != 0) {
        return fmt::format("[{}%{}]:{}", text, v6.sin6_scope_id, ntohs(v6.sin6_port));
    }
    return fmt::format("[{}]:{}", text, ntohs(v6.sin6_port));
}

Error os_error(int code) {
    return Error(std::system_category().message(code), code);
}

// Parses literals only and never resolves names: inet_pton must return 1, so "kitchen.local", or
// an IPv4 text with V6 requested, gives nullopt.
std::optional<SocketAddress> ip_address(const std::string& host, std::uint16_t port,
                                        IpVersion version) {
    if (version == IpVersion::V6) {
        sockaddr_in6 v6{};
        if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) {
            return std::nullopt;
        }
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        return from(v6);
    }
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) {
        return std::nullopt;
    }
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return from(v4);
}

// AF_UNSPEC asks for both IPv4 and IPv6 results, and SOCK_STREAM keeps one entry per address
// instead of one per socket type.
Expected<std::vector<SocketAddress>> lookup(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        // With EAI_SYSTEM the resolver's cause is in errno, so its system text replaces
        // gai_strerror's generic one.
        return Error(rc == EAI_SYSTEM ? std::system_category().message(errno)
                                      : std::string(::gai_strerror(rc)));
    }
    // From here the list is freed on every return, including when push_back throws.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    std::vector<SocketAddress> all;
    // Other families and oversized entries are skipped, so success can carry an empty vector;
    // send_bytes checks for that.
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
            a->ai_addrlen <= sizeof(sockaddr_storage)) {
            SocketAddress one;
            std::memcpy(one.storage.data(), a->ai_addr, a->ai_addrlen);
            one.length = a->ai_addrlen;
            all.push_back(one);
        }
    }
    return all;
}

Expected<Socket> connect_with_timeout(const SocketAddress& address,
                                      std::chrono::milliseconds timeout) {
    // Non-blocking so the connect can be bounded by poll; CLOEXEC keeps the descriptor out of
    // programs started by exec.
    Socket socket(owned(::socket(family(address), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
    if (!socket.valid()) {
        return os_error(errno);
    }
    // On a non-blocking socket connect returns EINPROGRESS while the handshake runs, and EINTR
    // also leaves it running, so both go on to the wait.
    if (::connect(fd(socket), raw(address), address.length) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            return os_error(errno);
        }
        // The deadline is fixed once, so polls restarted after EINTR do not lengthen the total
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        pollfd waiting{fd(socket), POLLOUT, 0};
        for (;;) {
            // Rounding up means 0.4 ms left becomes a 1 ms poll instead of an immediate time-out
            // report.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                return Error("connection timed out");
            }
            // A poll that returns 0 loops back, and the next pass finds no time left and fails
            // with "connection timed out", an error without an OS code.
            const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
            // Writable also covers a failed connect, so the result is taken from SO_ERROR, for
            // example ECONNREFUSED.
            if (ready > 0) {
                break;
            }
            if (ready < 0 && errno != EINTR) {
                return os_error(errno);
            }
        }
        int failure = 0;
        socklen_t size = sizeof failure;
        if (::getsockopt(fd(socket), SOL_SOCKET, SO_ERROR, &failure, &size) != 0) {
            return os_error(errno);
        }
        if (failure != 0) {
            return os_error(failure);
        }
    }
    // Blocking mode is restored so that write_all's sends block, bounded by SO_SNDTIMEO, as the
    // header promises.
    const int flags = ::fcntl(fd(socket), F_GETFL);
    if (flags < 0 || ::fcntl(fd(socket), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return os_error(errno);
    }
    return socket;
}

Expected<Socket> connect_blocking(const SocketAddress& address) {
    Socket socket(owned(::socket(family(address), SOCK_STREAM | SOCK_CLOEXEC, 0)));
    if (!socket.valid()) {
        return os_error(errno);
    }
    if (::connect(fd(socket), raw(address), address.length) != 0) {
        return os_error(errno);
    }
    return socket;
}

bool set_no_delay(const Socket& socket) {
    const int on = 1;
    return ::setsockopt(fd(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

// Splits the milliseconds into timeval parts, for example 1500 ms gives 1 s and 500000 µs. A send
// that times out before writing anything fails with EAGAIN, which write_all reports through
// os_error.
bool set_send_timeout(const Socket& socket, std::chrono::milliseconds timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(seconds.count());
    limit.tv_usec = static_cast<suseconds_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds).count());
    return ::setsockopt(fd(socket), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

// Short sends advance done and the rest is sent again; an empty span returns success without
// calling send.
Expected<void> write_all(const Socket& socket, std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL: a printer that went away must not end the process by SIGPIPE.
        const ssize_t n = ::send(fd(socket), data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return os_error(errno);
        }
        // Without this check a send returning 0 would loop for ever.
        if (n == 0) {
            return Error("failed to write whole buffer");
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Expected<PeerClose> shut_down_and_drain(const Socket& socket, std::chrono::milliseconds wait) {
    ::shutdown(fd(socket), SHUT_WR);  // a failure shows in the reads below
    // The deadline is fixed once for the whole drain.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::uint8_t dropped[4096];
    for (;;) {
        // Whatever has come is read before the time is looked at: input left unread
        // when the wait runs out would still make the close a reset.
        const ssize_t n = ::recv(fd(socket), dropped, sizeof dropped, MSG_DONTWAIT);
        // recv returns 0 only after the peer's FIN, so everything it sent has been read.
        if (n == 0) {
            return PeerClose::Closed;
        }
        // Read again at once, without looking at the clock, until no data is waiting.
        if (n > 0) {
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        // Any other error, such as ECONNRESET, is returned; attempt_once only logs it.
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return os_error(errno);
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return PeerClose::TimedOut;
        }
        // The poll result is not checked: both readiness and time-out go back to recv, and a
        // time-out is then found there as EAGAIN with no time left, giving TimedOut.
        pollfd readable{fd(socket), POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return os_error(errno);
        }
    }
}

}  // namespace tarvio::printing
