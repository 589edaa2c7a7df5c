/*
 * Keeps one running instance per identifier in a directory. An exclusive flock on
 * "<identifier>.lock" picks the first start, which then listens on "<identifier>.sock". A later
 * start fails to take the lock, connects to that socket and sends its working directory and
 * arguments joined by bars. The first instance reads each such message with accept and parses it
 * with parse_handover.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "context/assets.h"

namespace tarvio::shell {
namespace fs = std::filesystem;
namespace {

// Hand-overs are a path and a few arguments; refuse to buffer more.
constexpr std::size_t kMaxMessage = 64 * 1024;
// Each poll waits this long, so a sender that stalls for more than a second ends the read without
// a hand-over.
constexpr int kReadTimeoutMs = 1000;

// sun_path must hold the path and its terminating NUL; a longer path makes start return Alone.
bool socket_address(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    if (p.size() >= sizeof addr.sun_path) {
        return false;
    }
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return true;
}

// MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE. The loop goes on after partial
// sends and retries after EINTR.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// For example, cwd "/home/u" with args {"a","b"} gives "/home/u|a|b". An argument that contains a
// bar is split into pieces again by parse_handover.
std::string handover_message(std::string_view cwd, const std::vector<std::string>& args) {
    std::string message(cwd);
    for (const auto& arg : args) {
        message += '|';
        message += arg;
    }
    return message;
}

// The loop always pushes at least one piece, so front() is valid: an empty message gives an empty
// cwd and no arguments.
Handover parse_handover(std::string_view message) {
    const std::string text = context::utf8_lossy(message);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t bar = text.find('|', start);
        pieces.push_back(
            text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) {
            break;
        }
        start = bar + 1;
    }
    Handover h;
    h.cwd = pieces.front();
    h.args.assign(pieces.begin() + 1, pieces.end());
    return h;
}

SingleInstance::~SingleInstance() {
    if (m_listen >= 0) {
        ::close(m_listen);
    }
    if (m_lock >= 0) {
        ::close(m_lock);
    }
}

// The lock file's descriptor stays open in m_lock, which keeps the lock held for as long as this
// object lives. A lock already held elsewhere makes this start the second one. If its connect or
// send fails, it returns Alone and runs on its own.
SingleInstance::Role SingleInstance::start(const fs::path& dir, std::string_view identifier,
                                           std::string_view message) {
    const fs::path lock_path = dir / (std::string(identifier) + ".lock");
    const fs::path socket_path = dir / (std::string(identifier) + ".sock");
    sockaddr_un addr;
    if (!socket_address(socket_path, addr)) {
        return Role::Alone;
    }
    m_lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_lock < 0) {
        return Role::Alone;
    }
    if (::flock(m_lock, LOCK_EX | LOCK_NB) != 0) {
        ::close(m_lock);
        m_lock = -1;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return Role::Alone;
        }
        const bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                          send_all(fd, message);
        ::close(fd);
        return sent ? Role::HandedOver : Role::Alone;
    }
    // We hold the lock, so a socket file left there is stale.
    ::unlink(socket_path.c_str());
    // Failing to bind or listen still returns First. The process remains the one instance, but
    // accept then returns nothing, so hand-overs from later starts are not received.
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen, 8) != 0) {
        if (m_listen >= 0) {
            ::close(m_listen);
            m_listen = -1;
        }
    } else {
        ::chmod(socket_path.c_str(), 0600);
    }
    return Role::First;
}

std::optional<Handover> SingleInstance::accept() {
    if (m_listen < 0) {
        return std::nullopt;
    }
    // The listening socket is non-blocking, so with no pending connection this fails and accept
    // returns nothing.
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    ucred peer{};
    socklen_t len = sizeof peer;
    // Only a peer running as the same user is read from.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
        ::close(fd);
        return std::nullopt;
    }
    std::string message;
    char buf[4096];
    // The size is checked before each read, so the buffer can pass 64 KiB by up to one read. For
    // example, after 17 reads of 4096 bytes (69632) the loop exits and returns nothing.
    while (message.size() <= kMaxMessage) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kReadTimeoutMs) <= 0) {
            break;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of stream, or a failed read, ends the message, and what has arrived is parsed.
        if (n <= 0) {
            ::close(fd);
            return message.size() <= kMaxMessage ? std::optional(parse_handover(message))
                                                 : std::nullopt;
        }
        message.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::nullopt;
}

}  // namespace tarvio::shell
