#include "printing/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>

namespace tarvio::printing {
namespace {

using namespace std::chrono_literals;

Error resolver_error(std::string cause, const std::string& address) {
    return Error(std::move(cause)).context(fmt::format("DNS resolve failed for {}", address));
}

}  // namespace

Socket::~Socket() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::string SocketAddress::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return fmt::format("{}:{}", text, ntohs(v4->sin_port));
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    if (v6->sin6_scope_id != 0) {
        return fmt::format("[{}%{}]:{}", text, v6->sin6_scope_id, ntohs(v6->sin6_port));
    }
    return fmt::format("[{}]:{}", text, ntohs(v6->sin6_port));
}

Error os_error(int code) {
    return Error(std::system_category().message(code), code);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    std::uint16_t port = 0;
    const char* end = text.data() + text.size();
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
    SocketAddress address;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const std::string inner(host.substr(1, host.size() - 2));
        sockaddr_in6 v6{};
        if (::inet_pton(AF_INET6, inner.c_str(), &v6.sin6_addr) != 1) {
            return std::nullopt;
        }
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(*port);
        std::memcpy(&address.storage, &v6, sizeof v6);
        address.length = sizeof v6;
        return address;
    }
    const std::string v4_text(host);
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, v4_text.c_str(), &v4.sin_addr) != 1) {
        return std::nullopt;
    }
    v4.sin_family = AF_INET;
    v4.sin_port = htons(*port);
    std::memcpy(&address.storage, &v4, sizeof v4);
    address.length = sizeof v4;
    return address;
}

Expected<std::vector<SocketAddress>> resolve_all(const std::string& address) {
    if (auto literal = parse_literal(address)) {
        return std::vector<SocketAddress>{*literal};
    }
    const std::size_t colon = address.rfind(':');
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
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        const std::string text = rc == EAI_SYSTEM ? std::system_category().message(errno)
                                                  : std::string(::gai_strerror(rc));
        return resolver_error("failed to look up address information: " + text, address);
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    std::vector<SocketAddress> all;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
            a->ai_addrlen <= sizeof(sockaddr_storage)) {
            SocketAddress one;
            std::memcpy(&one.storage, a->ai_addr, a->ai_addrlen);
            one.length = a->ai_addrlen;
            all.push_back(one);
        }
    }
    return all;
}

Expected<Socket> connect_with_timeout(const SocketAddress& address,
                                      std::chrono::milliseconds timeout) {
    Socket socket(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.fd() < 0) {
        return os_error(errno);
    }
    if (::connect(socket.fd(), address.get(), address.length) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            return os_error(errno);
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        pollfd waiting{socket.fd(), POLLOUT, 0};
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                return Error("connection timed out");
            }
            const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
            if (ready > 0) {
                break;
            }
            if (ready < 0 && errno != EINTR) {
                return os_error(errno);
            }
        }
        int failure = 0;
        socklen_t size = sizeof failure;
        if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0) {
            return os_error(errno);
        }
        if (failure != 0) {
            return os_error(failure);
        }
    }
    const int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return os_error(errno);
    }
    return socket;
}

Expected<void> write_all(const Socket& socket, std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL: a printer that went away must not end the process by SIGPIPE.
        const ssize_t n = ::send(socket.fd(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return os_error(errno);
        }
        if (n == 0) {
            return Error("failed to write whole buffer");
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Expected<PeerClose> shut_down_and_drain(const Socket& socket, std::chrono::milliseconds wait) {
    ::shutdown(socket.fd(), SHUT_WR);  // a failure shows in the reads below
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::uint8_t dropped[4096];
    for (;;) {
        // Whatever has come is read before the time is looked at: input left unread
        // when the wait runs out would still make the close a reset.
        const ssize_t n = ::recv(socket.fd(), dropped, sizeof dropped, MSG_DONTWAIT);
        if (n == 0) {
            return PeerClose::Closed;
        }
        if (n > 0) {
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return os_error(errno);
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return PeerClose::TimedOut;
        }
        pollfd readable{socket.fd(), POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return os_error(errno);
        }
    }
}

std::string os_code(std::optional<int> code) {
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

Expected<Socket> connect_blocking(const SocketAddress& address) {
    Socket socket(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) {
        return os_error(errno);
    }
    if (::connect(socket.fd(), address.get(), address.length) != 0) {
        return os_error(errno);
    }
    return socket;
}

}  // namespace tarvio::printing
