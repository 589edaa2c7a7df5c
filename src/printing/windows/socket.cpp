// The Windows home of the socket seam: Windows Sockets 2. The library is started
// once per process, at the first call that needs it, and left running until the
// process ends (WSACleanup at exit would race sockets still in use elsewhere).
#include "printing/socket.h"

// winsock2.h first, in a block of its own: windows.h would bring the old winsock.h.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <fmt/format.h>

#include <cstring>
#include <memory>

#include "common/windows/system_error.h"

namespace tarvio::printing {
namespace {

using namespace std::chrono_literals;

// These checks let any sockaddr form be copied whole into SocketAddress's storage, and a SOCKET be
// kept in Socket's native value, without being cut short.
static_assert(sizeof(sockaddr_storage) <= sizeof(SocketAddress::storage));
static_assert(sizeof(SOCKET) <= sizeof(Socket::Native));

// WSAStartup's own failure, or 0.
int started() {
    // The lambda runs only once, at the first call, as the rule for local statics guarantees. Its
    // result is kept, so a failed start is reported again at every later call and never retried.
    static const int failure = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return failure;
}

SOCKET handle(const Socket& socket) {
    return static_cast<SOCKET>(socket.native());
}

// The storage bytes are read as a sockaddr; its sa_family field tells whether a sockaddr_in or a
// sockaddr_in6 follows.
const sockaddr* raw(const SocketAddress& address) {
    return reinterpret_cast<const sockaddr*>(address.storage.data());
}

int family(const SocketAddress& address) {
    return raw(address)->sa_family;
}

// The length recorded here is the size of the native struct, which is what connect is later given.
template <typename T>
SocketAddress from(const T& native) {
    SocketAddress address;
    std::memcpy(address.storage.data(), &native, sizeof native);
    address.length = sizeof native;
    return address;
}

// Reads this thread's last Windows Sockets error, so it must come right after the failing call,
// before any other call replaces it.
Error last_error() {
    return os_error(::WSAGetLastError());
}

// A new stream socket of the address's family, not inherited by child processes.
Expected<Socket> open_socket(const SocketAddress& address) {
    if (const int failure = started(); failure != 0) {
        return os_error(failure);
    }
    const SOCKET s = ::WSASocketW(family(address), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        return last_error();
    }
    return Socket(static_cast<Socket::Native>(s));
}

bool set_blocking(const Socket& socket, bool blocking) {
    // FIONBIO takes the opposite sense of `blocking`: 1 makes the socket non-blocking, and 0 makes
    // it blocking.
    u_long non_blocking = blocking ? 0 : 1;
    return ::ioctlsocket(handle(socket), FIONBIO, &non_blocking) == 0;
}

// Splits milliseconds into seconds and microseconds; for example, 2500 ms gives tv_sec 2 and
// tv_usec 500000.
timeval to_timeval(std::chrono::milliseconds wait) {
    timeval limit{};
    limit.tv_sec = static_cast<long>(wait.count() / 1000);
    limit.tv_usec = static_cast<long>((wait.count() % 1000) * 1000);
    return limit;
}

}  // namespace

// Closes only a handle that valid() accepts, so a Socket that holds no socket closes nothing.
Socket::~Socket() {
    if (valid()) {
        ::closesocket(handle(*this));
    }
}

// An IPv4 address prints as "a.b.c.d:port". Any other family is read as IPv6 and printed in
// brackets, with "%scope" when the scope id is nonzero, for example "[fe80::1%3]:9100".
std::string SocketAddress::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (family(*this) == AF_INET) {
        sockaddr_in v4{};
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

// Windows Sockets codes are system error codes: FormatMessage knows their texts,
// as it knows every other system error's.
Error os_error(int code) {
    return windows::system_error(static_cast<DWORD>(code), windows::Language::EnglishUs);
}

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
    // inet_pton alone: inet_addr would also take "1.2" and "0x7f.1".
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) {
        return std::nullopt;
    }
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return from(v4);
}

// AF_UNSPEC asks for both families. Entries are kept in getaddrinfo's order, and only IPv4 or IPv6
// ones that fit the storage, so a successful lookup can still give an empty vector.
Expected<std::vector<SocketAddress>> lookup(const std::string& host, const std::string& port) {
    if (const int failure = started(); failure != 0) {
        return os_error(failure);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // getaddrinfo's codes are Windows Sockets codes (WSAHOST_NOT_FOUND, ...).
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        return Error(os_error(rc).cause());
    }
    // From here on, every return frees the list.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    std::vector<SocketAddress> all;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
            a->ai_addrlen <= sizeof(sockaddr_storage)) {
            SocketAddress one;
            std::memcpy(one.storage.data(), a->ai_addr, a->ai_addrlen);
            one.length = static_cast<std::uint32_t>(a->ai_addrlen);
            all.push_back(one);
        }
    }
    return all;
}

// Connects without blocking, then waits in select until the connect ends or `timeout` runs out,
// and leaves the socket in blocking mode again.
Expected<Socket> connect_with_timeout(const SocketAddress& address,
                                      std::chrono::milliseconds timeout) {
    auto opened = open_socket(address);
    if (!opened) {
        return opened;
    }
    Socket socket = std::move(opened).value();
    // A blocking connect would wait out the system's own timeout rather than `timeout`.
    if (!set_blocking(socket, false)) {
        return last_error();
    }
    if (::connect(handle(socket), raw(address), static_cast<int>(address.length)) != 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) {
            return last_error();
        }
        // A connect that completes shows as writable, one that fails as an exception.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The time left is computed again on each pass. ceil rounds it up, so 0.3 ms left becomes
        // a 1 ms wait rather than an early timeout.
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                return Error("connection timed out");
            }
            fd_set writable;
            fd_set failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(handle(socket), &writable);
            FD_SET(handle(socket), &failed);
            timeval limit = to_timeval(left);
            // Winsock ignores select's first argument. A result of 0 means the wait ran out, and
            // the next pass then reports the timeout.
            const int ready = ::select(0, nullptr, &writable, &failed, &limit);
            if (ready == SOCKET_ERROR) {
                return last_error();
            }
            if (ready > 0) {
                break;
            }
        }
        // select only tells that the connect ended; SO_ERROR tells how, with 0 meaning connected.
        int failure = 0;
        int size = sizeof failure;
        if (::getsockopt(handle(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure),
                         &size) != 0) {
            return last_error();
        }
        if (failure != 0) {
            return os_error(failure);
        }
    }
    // The socket goes back to blocking mode because write_all treats SOCKET_ERROR, a would-block
    // included, as failure.
    if (!set_blocking(socket, true)) {
        return last_error();
    }
    return socket;
}

// Sets no bound of its own: connect waits as long as the system lets it.
Expected<Socket> connect_blocking(const SocketAddress& address) {
    auto opened = open_socket(address);
    if (!opened) {
        return opened;
    }
    if (::connect(handle(*opened), raw(address), static_cast<int>(address.length)) != 0) {
        return last_error();
    }
    return opened;
}

// Turns off the delay that would hold back small writes so that they can be sent together.
bool set_no_delay(const Socket& socket) {
    const BOOL on = TRUE;
    return ::setsockopt(handle(socket), IPPROTO_TCP, TCP_NODELAY,
                        reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

// A DWORD of milliseconds here, not a timeval.
bool set_send_timeout(const Socket& socket, std::chrono::milliseconds timeout) {
    const DWORD limit = static_cast<DWORD>(timeout.count());
    return ::setsockopt(handle(socket), SOL_SOCKET, SO_SNDTIMEO,
                        reinterpret_cast<const char*>(&limit), sizeof limit) == 0;
}

// Sends until every byte has gone, at most 2^30 bytes per send call. A 3 GiB buffer, for example,
// takes at least three calls.
Expected<void> write_all(const Socket& socket, std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // send takes an int: a larger buffer goes in parts.
        const int part = static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 30));
        const int n =
            ::send(handle(socket), reinterpret_cast<const char*>(data.data() + done), part, 0);
        if (n == SOCKET_ERROR) {
            return last_error();
        }
        // A send that reports zero bytes would make this loop repeat forever, so it ends the write
        // with an error.
        if (n == 0) {
            return Error("failed to write whole buffer");
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Sends the end of this side's stream, then reads and throws away input until the peer closes
// (Closed), the wait runs out (TimedOut), or a call fails.
Expected<PeerClose> shut_down_and_drain(const Socket& socket, std::chrono::milliseconds wait) {
    ::shutdown(handle(socket), SD_SEND);  // a failure shows in the reads below
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char dropped[4096];
    for (;;) {
        // Whatever has come is read before the time is looked at: input left unread
        // when the wait runs out would still make the close a reset.
        const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()),
                                   0ms);
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(handle(socket), &readable);
        timeval limit = to_timeval(left);
        const int ready = ::select(0, &readable, nullptr, nullptr, &limit);
        if (ready == SOCKET_ERROR) {
            return last_error();
        }
        // When no time was left, select only polled, so any input that has arrived is still read
        // before TimedOut is returned.
        if (ready == 0) {
            if (left <= 0ms) {
                return PeerClose::TimedOut;
            }
            continue;
        }
        // The data is discarded. A result of 0 is the peer's orderly close.
        const int n = ::recv(handle(socket), dropped, sizeof dropped, 0);
        if (n == 0) {
            return PeerClose::Closed;
        }
        if (n == SOCKET_ERROR) {
            return last_error();
        }
    }
}

}  // namespace tarvio::printing
