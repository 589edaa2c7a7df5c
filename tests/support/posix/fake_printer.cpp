// The POSIX home of the fake printer: BSD sockets, eventfds to wake its threads.
#include "support/fake_printer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <stdexcept>

#include "support/fake_printer_parts.h"

namespace tarvio::test {
namespace {

// A socket address of either family, held in storage large enough for both. length is the size of
// the family's own struct, which bind and connect are given instead of sizeof storage.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Puts the port in network byte order and the host literal, parsed by inet_pton, into the struct
// of the given family. The constructor picks the family once, from whether the host parses as
// IPv4.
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

// Appends errno's text to the message, so it has to be called straight after the failing call,
// before anything else can change errno.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("fake printer: " + what + ": " + std::strerror(errno));
}

// A timeout of 0 makes this a check that does not wait. It gives true only when poll reports
// input, not on a timeout or an error.
bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN) != 0;
}

using Mode = FakePrinter::Mode;

// The accept thread in run polls three descriptors: the stop eventfd, the wake eventfd and the
// listener. Each accepted connection that is read gets its own thread in serve, which also watches
// the stop eventfd, so a single write in the destructor ends every thread.
class PosixSockets final : public FakePrinterHome<int> {
public:
    PosixSockets(FakePrinter::Record& record, Mode mode, std::string host);
    ~PosixSockets() override;

    void wake() override;

private:
    void run() override;
    void open_socket(bool listening, int backlog, bool small_window) override;
    void fill_backlog() override;
    void leave_backlog() override;
    bool connection_waiting() override { return readable(m_socket, 0); }
    std::optional<int> accept_connection() override;
    void serve(int fd, std::size_t index, Mode mode) override;

    int m_socket = -1;           // owned by the accept thread once it runs
    int m_stop = -1;             // eventfd: set once, when the printer goes
    int m_wake = -1;             // eventfd: a mode change is waiting
    std::vector<int> m_fillers;  // our own connections that fill the backlog
};

PosixSockets::PosixSockets(FakePrinter::Record& record, Mode mode, std::string host)
    : FakePrinterHome(record, mode, std::move(host)) {
    in6_addr probe{};
    // A host that parses as IPv4 selects AF_INET; anything else is taken to be IPv6.
    m_family = ::inet_pton(AF_INET, m_host.c_str(), &probe) == 1 ? AF_INET : AF_INET6;
    // The stop eventfd is only ever polled, never read, so once written it stays readable for
    // every thread that polls it. wake does not block, so the read in run cannot hang.
    m_stop = ::eventfd(0, EFD_CLOEXEC);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stop < 0 || m_wake < 0) {
        fail("eventfd");
    }
    // start opens the socket with m_family and runs a thread that polls m_stop and m_wake, so it
    // comes after all three are set.
    start();
}

PosixSockets::~PosixSockets() {
    const std::uint64_t one = 1;
    // Makes the stop eventfd readable to the accept thread and to all readers at once. join then
    // waits for them before their descriptors are closed below.
    [[maybe_unused]] auto n = ::write(m_stop, &one, sizeof one);
    join();
    // NeverRead connections and backlog fillers have no thread of their own, so they are closed
    // here, after every thread has finished.
    for (int fd : m_silent) {
        ::close(fd);
    }
    for (int fd : m_fillers) {
        ::close(fd);
    }
    ::close(m_socket);
    ::close(m_stop);
    ::close(m_wake);
}

void PosixSockets::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(m_wake, &one, sizeof one);
}

// Closing the old socket and binding again to m_port keeps the same port across mode changes;
// SO_REUSEADDR lets that bind go through. On the first call m_port is 0, and getsockname reads
// back the port the system chose.
void PosixSockets::open_socket(bool listening, int backlog, bool small_window) {
    if (m_socket >= 0) {
        ::close(m_socket);
    }
    m_socket = ::socket(m_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0) {
        fail("socket");
    }
    const int on = 1;
    ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (small_window) {
        // A small window fills quickly, so that the sender blocks early.
        const int small = 4096;
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    const Address address = make_address(m_family, m_host, m_port);
    if (::bind(m_socket, address.get(), address.length) != 0) {
        fail("bind " + m_host);
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&bound), &length);
    m_port = ntohs(m_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    // Without listen, as in Refuse, the port stays bound but connects to it are refused.
    if (listening && ::listen(m_socket, backlog) != 0) {
        fail("listen");
    }
}

// Our own connections fill the accept queue of a listener with backlog 0 until
// one stays unanswered; from then on the kernel drops new connection requests.
void PosixSockets::fill_backlog() {
    const Address address = make_address(m_family, m_host, m_port);
    // Each connect that does not block is given 300 ms to complete. The first that does not
    // complete shows that the queue is full, and it is dropped. Sixty-four completed connects mean
    // the queue never filled, which throws.
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(m_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, address.get(), address.length);
        pollfd p{fd, POLLOUT, 0};
        int error = -1;
        socklen_t size = sizeof error;
        if (::poll(&p, 1, 300) > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
            error == 0) {
            // A completed filler stays open so that it keeps its slot in the queue.
            m_fillers.push_back(fd);
            continue;
        }
        ::close(fd);
        return;
    }
    throw std::runtime_error("fake printer: the backlog does not fill");
}

void PosixSockets::leave_backlog() {
    // For each filler, the connection it left in the queue is accepted and closed, waiting up to a
    // second for it, and then the filler itself is closed.
    for (int fd : m_fillers) {
        if (readable(m_socket, 1000)) {
            const int conn = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0) {
                ::close(conn);
            }
        }
        ::close(fd);
    }
    m_fillers.clear();
}

void PosixSockets::run() {
    for (;;) {
        // The mode in force when this round began; a connection accepted in this round is handled
        // under it.
        const Mode mode = m_applied;
        pollfd fds[3] = {
            {m_stop, POLLIN, 0}, {m_wake, POLLIN, 0}, {accepting() ? m_socket : -1, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            continue;
        }
        // Stop is checked first, so once it is set it wins over a pending wake or connection.
        if (fds[0].revents != 0) {
            return;
        }
        if (fds[1].revents != 0) {
            std::uint64_t count;
            // Reading the eventfd resets its counter, so several quick wakes lead to one
            // apply_wanted, which applies only the latest request.
            [[maybe_unused]] auto n = ::read(m_wake, &count, sizeof count);
            apply_wanted();
            continue;
        }
        if (fds[2].revents == 0) {
            continue;
        }
        accept_one(mode);
    }
}

std::optional<int> PosixSockets::accept_connection() {
    const int conn = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
    return conn < 0 ? std::nullopt : std::optional<int>(conn);
}

void PosixSockets::serve(int fd, std::size_t index, Mode mode) {
    const bool talks_back = mode == Mode::TalkBack;
    if (talks_back) {
        const std::uint8_t status[4] = {0x14, 0x00, 0x00, 0x0F};  // online, paper present
        [[maybe_unused]] auto n = ::send(fd, status, sizeof status, MSG_NOSIGNAL);
    }
    // TalkBack reads 4 KiB per round with a 100 ms pause, which gives the slow drain of about 40
    // KB/s; the other modes read up to 64 KiB at a time.
    std::vector<std::uint8_t> chunk(talks_back ? 4096 : 64 * 1024);
    bool reset = false;
    for (;;) {
        if (talks_back && readable(m_stop, 100)) {
            break;  // the pause between two reads, cut short when the printer goes
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno == EINTR) {
            continue;
        }
        if (fds[1].revents != 0) {
            break;
        }
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // ECONNRESET marks the connection as reset; any other read error ends it as an orderly
            // close.
            reset = errno == ECONNRESET;
            break;
        }
        if (n == 0) {
            // A reset that came after the peer's FIN (the answer to our status bytes
            // reaching a socket closed before it read them) shows only as a pending error.
            int error = 0;
            socklen_t size = sizeof error;
            reset = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0;
            break;
        }
        m_record.add(index, std::span(chunk).first(static_cast<std::size_t>(n)));
        // Reset mode keeps the first chunk and then closes with a zero linger, so the peer gets a
        // reset while it may still be writing.
        if (mode == Mode::Reset) {
            const linger abort{1, 0};  // close with RST, not FIN
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            break;
        }
    }
    ::close(fd);
    m_record.close_connection(index, reset);
}

}  // namespace

// The POSIX definition of the factory declared in the parts header. A failure in the constructor
// leaves it as std::runtime_error.
std::unique_ptr<FakePrinter::Sockets> start_fake_printer(FakePrinter::Record& record, Mode mode,
                                                         const std::string& host) {
    return std::make_unique<PosixSockets>(record, mode, host);
}

}  // namespace tarvio::test
