#include "printing/raw_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "common/log.h"
#include "printing/payload.h"

namespace tarvio::printing {
namespace {

using namespace std::chrono_literals;

constexpr int kAttemptsPerCopy = 2;
constexpr auto kPauseAfterWrite = 100ms;
constexpr auto kPauseBetweenAttempts = 1s;
constexpr std::size_t kHeadBytes = 16;

constexpr std::string_view kTarget = log::kPrintingTarget;

Error os_error(int code) {
    return Error(std::system_category().message(code), code);
}

class Socket {
public:
    explicit Socket(int fd) : m_fd(fd) {}
    Socket(Socket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Socket& operator=(Socket&&) = delete;
    ~Socket() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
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
    std::string to_string() const {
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
};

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

// "a.b.c.d:port" or "[v6]:port", taken as it is without the resolver.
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

Error resolver_error(std::string cause, const std::string& address) {
    return Error(std::move(cause)).context(fmt::format("DNS resolve failed for {}", address));
}

// The first socket address for "host:port"; the other addresses are dropped.
Expected<SocketAddress> resolve(const std::string& address) {
    if (auto literal = parse_literal(address)) {
        return *literal;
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
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
            a->ai_addrlen <= sizeof(sockaddr_storage)) {
            SocketAddress first;
            std::memcpy(&first.storage, a->ai_addr, a->ai_addrlen);
            first.length = a->ai_addrlen;
            return first;
        }
    }
    return Error(fmt::format("no address for {}", address));
}

// A connected, blocking socket. A connect that does not complete in time fails
// with an error that has no OS code.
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

// Best effort, as a printer works without either.
void tune(const Socket& socket, std::chrono::milliseconds send_timeout) {
    const int on = 1;
    ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(send_timeout);
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(seconds.count());
    limit.tv_usec = static_cast<suseconds_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(send_timeout - seconds).count());
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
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

std::string os_code(std::optional<int> code) {
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

std::string hex_head(std::span<const std::uint8_t> data) {
    return fmt::format("[{:02X}]", fmt::join(data.first(std::min(data.size(), kHeadBytes)), ", "));
}

Expected<void> attempt_once(const SocketAddress& address, const std::string& shown, int attempt,
                            std::span<const std::uint8_t> data, Clock& clock,
                            const TcpTimeouts& timeouts) {
    log::info(kTarget, "Connecting to {} (attempt {}/{})", shown, attempt, kAttemptsPerCopy);
    auto connected = connect_with_timeout(address, timeouts.connect);
    if (!connected) {
        const Error& e = connected.error();
        log::error(kTarget, "✗ Connection failed to {} (attempt {}): {} (os error {})", shown,
                   attempt, e.display(), os_code(e.code()));
        return std::move(connected).error().context(fmt::format("connect_timeout {}", shown));
    }
    const Socket& socket = *connected;
    log::info(kTarget, "✓ Connected to {}", shown);
    tune(socket, timeouts.send);
    if (auto written = write_all(socket, data); !written) {
        Error e = std::move(written).error().context("write_all");
        log::error(kTarget, "Write failed to {}: {}", shown, e.display());
        return e;
    }
    // Some printers drop what is still buffered when the sending side closes at once.
    clock.sleep_for(kPauseAfterWrite);
    ::shutdown(socket.fd(), SHUT_WR);
    log::info(kTarget, "✓ Data sent successfully to {}", shown);
    return {};
}

Expected<void> send_copy(const SocketAddress& address, const std::string& shown,
                         std::span<const std::uint8_t> data, Clock& clock,
                         const TcpTimeouts& timeouts) {
    for (int attempt = 1;; ++attempt) {
        auto sent = attempt_once(address, shown, attempt, data, clock, timeouts);
        if (sent || attempt == kAttemptsPerCopy) {
            return sent;
        }
        log::info(kTarget, "Retrying in 1 second...");
        clock.sleep_for(kPauseBetweenAttempts);
    }
}

}  // namespace

Expected<void> send_bytes(const Destination& destination, std::span<const std::uint8_t> data,
                          std::uint32_t copies, Clock& clock, const TcpTimeouts& timeouts) {
    const std::string shown_destination = fmt_destination(destination);
    log::info(kTarget, "send_bytes -> {}, copies={}", shown_destination, copies);
    const std::uint32_t effective = copies == 0 ? 1 : copies;
    log::info(kTarget, "send_bytes -> {}, copies={}, len={}, head={}", shown_destination, effective,
              data.size(), hex_head(data));

    if (const auto* queue = std::get_if<Queue>(&destination)) {
        log::warn(kTarget, "Queue on Windows routed to Raw9100 at {}:{}", queue->name, kRawPort);
        return send_bytes(Raw9100{queue->name, kRawPort}, data, effective, clock, timeouts);
    }

    const auto& raw = std::get<Raw9100>(destination);
    const std::string address = fmt::format("{}:{}", raw.host, raw.port);
    log::info(kTarget, "Resolving address: {}", address);
    const SocketAddress resolved = TRY(resolve(address));
    const std::string shown = resolved.to_string();
    log::info(kTarget, "Resolved {} to {}", address, shown);

    for (std::uint32_t copy = 0; copy < effective; ++copy) {
        TRY(send_copy(resolved, shown, data, clock, timeouts));
    }
    return {};
}

Expected<void> print_raw_job(const Destination& destination, std::string_view payload,
                             std::uint32_t copies, Clock& clock) {
    auto framed = prepare_payload(payload, Framing::Network);
    if (!framed) {
        return std::move(framed).error().context("base64 decode");
    }
    return send_bytes(destination, *framed, copies, clock);
}

}  // namespace tarvio::printing
