// The Windows home of the fake printer: Windows Sockets 2. Its threads look at
// two flags (the printer goes, a mode change waits) between short waits on their
// sockets, as Winsock has no descriptor that a flag could wake.
// winsock2.h first, in a block of its own: windows.h would bring the old winsock.h.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_printer.h"
#include "support/fake_printer_parts.h"

namespace tarvio::test {
namespace {

using Mode = FakePrinter::Mode;

// How long a thread waits on a socket before it looks at the flags again.
constexpr int kTickMs = 20;

struct Address {
    sockaddr_storage storage{};
    int length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

Address make_address(int family, const std::string& host, std::uint16_t port) {
    Address a;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr);
        a.length = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr);
        a.length = sizeof(sockaddr_in6);
    }
    return a;
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("fake printer: " + what + ": Windows Sockets error " +
                             std::to_string(::WSAGetLastError()));
}

bool readable(SOCKET s, int timeout_ms) {
    WSAPOLLFD p{s, POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, timeout_ms) > 0 && (p.revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
}

class WinsockSockets final : public FakePrinterHome<SOCKET> {
public:
    WinsockSockets(FakePrinter::Record& record, Mode mode, std::string host);
    ~WinsockSockets() override;

    void wake() override { m_wake = true; }

private:
    void run() override;
    void open_socket(bool listening, int backlog, bool small_window) override;
    void fill_backlog() override;
    void leave_backlog() override;
    bool connection_waiting() override { return readable(m_socket, 0); }
    std::optional<SOCKET> accept_connection() override;
    void serve(SOCKET s, std::size_t index, Mode mode) override;

    SOCKET m_socket = INVALID_SOCKET;  // owned by the accept thread once it runs
    std::atomic<bool> m_stop = false;
    std::atomic<bool> m_wake = false;
    std::vector<SOCKET> m_fillers;  // our own connections that fill the backlog
};

WinsockSockets::WinsockSockets(FakePrinter::Record& record, Mode mode, std::string host)
    : FakePrinterHome(record, mode, std::move(host)) {
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        throw std::runtime_error("fake printer: WSAStartup failed");
    }
    in6_addr probe{};
    m_family = ::inet_pton(AF_INET, m_host.c_str(), &probe) == 1 ? AF_INET : AF_INET6;
    start();
}

WinsockSockets::~WinsockSockets() {
    m_stop = true;
    join();
    for (SOCKET s : m_silent) {
        ::closesocket(s);
    }
    for (SOCKET s : m_fillers) {
        ::closesocket(s);
    }
    ::closesocket(m_socket);
    ::WSACleanup();
}

void WinsockSockets::open_socket(bool listening, int backlog, bool small_window) {
    if (m_socket != INVALID_SOCKET) {
        ::closesocket(m_socket);
    }
    m_socket = ::socket(m_family, SOCK_STREAM, IPPROTO_TCP);
    if (m_socket == INVALID_SOCKET) {
        fail("socket");
    }
    // The port is taken again after each mode change, while the old socket's
    // connections may still be closing.
    const BOOL on = TRUE;
    ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    if (small_window) {
        // A small window fills quickly, so that the sender blocks early.
        const int small = 4096;
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small),
                     sizeof small);
    }
    const Address address = make_address(m_family, m_host, m_port);
    if (::bind(m_socket, address.get(), address.length) != 0) {
        fail("bind " + m_host);
    }
    sockaddr_storage bound{};
    int length = sizeof bound;
    ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&bound), &length);
    m_port = ntohs(m_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    if (listening && ::listen(m_socket, backlog) != 0) {
        fail("listen");
    }
}

// Our own connections fill the accept queue of a listener with backlog 0 until
// one stays unanswered; from then on the stack drops new connection requests.
void WinsockSockets::fill_backlog() {
    const Address address = make_address(m_family, m_host, m_port);
    for (int i = 0; i < 64; ++i) {
        const SOCKET s = ::socket(m_family, SOCK_STREAM, IPPROTO_TCP);
        u_long non_blocking = 1;
        ::ioctlsocket(s, FIONBIO, &non_blocking);
        ::connect(s, address.get(), address.length);
        WSAPOLLFD p{s, POLLWRNORM, 0};
        int error = -1;
        int size = sizeof error;
        if (::WSAPoll(&p, 1, 300) > 0 && (p.revents & POLLWRNORM) != 0 &&
            ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0 &&
            error == 0) {
            m_fillers.push_back(s);
            continue;
        }
        ::closesocket(s);
        return;
    }
    throw std::runtime_error("fake printer: the backlog does not fill");
}

void WinsockSockets::leave_backlog() {
    for (SOCKET s : m_fillers) {
        if (readable(m_socket, 1000)) {
            const SOCKET conn = ::accept(m_socket, nullptr, nullptr);
            if (conn != INVALID_SOCKET) {
                ::closesocket(conn);
            }
        }
        ::closesocket(s);
    }
    m_fillers.clear();
}

void WinsockSockets::run() {
    while (!m_stop) {
        if (m_wake.exchange(false)) {
            apply_wanted();
            continue;
        }
        if (!accepting()) {
            ::Sleep(kTickMs);
            continue;
        }
        if (readable(m_socket, kTickMs)) {
            accept_one(m_applied);
        }
    }
}

std::optional<SOCKET> WinsockSockets::accept_connection() {
    const SOCKET conn = ::accept(m_socket, nullptr, nullptr);
    return conn == INVALID_SOCKET ? std::nullopt : std::optional<SOCKET>(conn);
}

void WinsockSockets::serve(SOCKET s, std::size_t index, Mode mode) {
    const bool talks_back = mode == Mode::TalkBack;
    if (talks_back) {
        const char status[4] = {0x14, 0x00, 0x00, 0x0F};  // online, paper present
        ::send(s, status, sizeof status, 0);
    }
    std::vector<std::uint8_t> chunk(talks_back ? 4096 : 64 * 1024);
    bool reset = false;
    while (!m_stop) {
        if (talks_back) {
            ::Sleep(100);  // the pause between two reads of a slow printer
        }
        if (!readable(s, kTickMs)) {
            continue;
        }
        const int n =
            ::recv(s, reinterpret_cast<char*>(chunk.data()), static_cast<int>(chunk.size()), 0);
        if (n == SOCKET_ERROR) {
            reset = ::WSAGetLastError() == WSAECONNRESET;
            break;
        }
        if (n == 0) {
            // A reset that came after the peer's FIN shows only as a pending error.
            int error = 0;
            int size = sizeof error;
            reset = ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) ==
                        0 &&
                    error != 0;
            break;
        }
        m_record.add(index, std::span(chunk).first(static_cast<std::size_t>(n)));
        if (mode == Mode::Reset) {
            const linger abort{1, 0};  // close with RST, not FIN
            ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                         sizeof abort);
            break;
        }
    }
    ::closesocket(s);
    m_record.close_connection(index, reset);
}

}  // namespace

std::unique_ptr<FakePrinter::Sockets> start_fake_printer(FakePrinter::Record& record, Mode mode,
                                                         const std::string& host) {
    return std::make_unique<WinsockSockets>(record, mode, host);
}

}  // namespace tarvio::test
