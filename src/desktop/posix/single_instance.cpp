// The guard on POSIX: a lock file in the data folder, the folder of agent.db,
// whatever the environment says: a start from the desktop (with
// $XDG_RUNTIME_DIR) and one from su, sudo -u or ssh (without it) lock the same
// file. The winner listens on a Unix socket, preferably in the runtime folder, and
// writes that socket's path into the lock file; a later start reads it from there
// and sends its message. An ending winner closes its socket and writes a mark in
// place of the path; the lock goes with its process.
#include "desktop/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "desktop/posix/paths.h"

namespace tarvio::desktop {
namespace fs = std::filesystem;
namespace {

// Hand-overs are a path and a few arguments; refuse to buffer more.
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr int kReadTimeoutMs = 1000;
constexpr std::chrono::milliseconds kRetryPause{50};
// The lock file's record names the holder's socket; nothing sane is longer.
constexpr std::size_t kMaxRecord = 64 * 1024;
// The record of a holder whose process is ending; no socket path looks like it.
constexpr std::string_view kEndingRecord = "-ending";

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd = -1;
};

Error os_error(std::string context) {
    const int err = errno;
    return Error(std::strerror(err), err).context(std::move(context));
}

// A Unix socket address for `path`. sun_path holds only 107 bytes, less than a long
// $XDG_RUNTIME_DIR or home folder may need: such a path is reached through
// /proc/self/fd/N/{name}, N being its folder opened here, which `dir` keeps open
// while the address is in use.
struct UnixAddress {
    sockaddr_un addr{};
    Fd dir;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

std::optional<UnixAddress> unix_address(const fs::path& path) {
    UnixAddress a;
    a.addr.sun_family = AF_UNIX;
    std::string p = path.string();
    if (p.size() >= sizeof a.addr.sun_path) {
        a.dir = Fd(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (a.dir.get() < 0) {
            return std::nullopt;
        }
        p = "/proc/self/fd/" + std::to_string(a.dir.get()) + "/" + path.filename().string();
        if (p.size() >= sizeof a.addr.sun_path) {
            return std::nullopt;
        }
    }
    std::memcpy(a.addr.sun_path, p.c_str(), p.size() + 1);
    return a;
}

bool send_all(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLOUT, 0};
            if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0) {
                continue;
            }
        }
        return false;
    }
    return true;
}

// Non-blocking, so that a holder that stopped taking connections (its backlog
// full) cannot hold a later start for ever.
bool send_handover(const fs::path& socket_path, std::string_view message,
                   std::chrono::steady_clock::time_point deadline) {
    const auto addr = unix_address(socket_path);
    if (!addr) {
        return false;
    }
    const Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0 || ::connect(fd.get(), addr->get(), sizeof addr->addr) != 0) {
        return false;
    }
    return send_all(fd.get(), message, deadline);
}

// The lock file holds "{socket path}\n", or "\n" when the holder listens nowhere.
// Nothing, or a record without its line feed, means the holder has not written it
// yet.
std::optional<std::string> read_record(int fd) {
    std::string text;
    char buf[4096];
    for (off_t at = 0; text.size() <= kMaxRecord;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    if (text.empty() || text.size() > kMaxRecord || text.back() != '\n') {
        return std::nullopt;
    }
    text.pop_back();
    return text;
}

void write_record(int fd, const std::string& socket_path) {
    const std::string text = socket_path + "\n";
    // A record that cannot be written leaves later starts unable to hand over;
    // they still find the lock taken.
    if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        (void)::ftruncate(fd, 0);
    }
}

}  // namespace

std::string current_directory() {
    char cwd[PATH_MAX];
    return ::getcwd(cwd, sizeof cwd) ? cwd : "";
}

struct SingleInstance::Home {
    Home() = default;
    ~Home() {
        if (listen_fd >= 0) {
            ::close(listen_fd);
        }
        if (lock_fd >= 0) {
            ::close(lock_fd);
        }
    }
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;

    Expected<Role> start(const fs::path& lock_dir, const std::vector<fs::path>& socket_dirs,
                         std::string_view identifier, std::string_view message,
                         std::chrono::milliseconds handover_wait,
                         std::chrono::milliseconds ending_wait);
    void listen_in(const std::vector<fs::path>& dirs, std::string_view name);
    std::optional<Handover> accept();

    int lock_fd = -1;
    int listen_fd = -1;
    fs::path socket_path;
    Receiver receiver;
};

SingleInstance::SingleInstance() : m_home(std::make_unique<Home>()) {}
SingleInstance::~SingleInstance() = default;

Expected<SingleInstance::Role> SingleInstance::start(const Env& env, std::string_view identifier,
                                                     std::string_view message, Receiver receiver,
                                                     std::chrono::milliseconds handover_wait,
                                                     std::chrono::milliseconds ending_wait) {
    // The lock lives beside agent.db, which it protects, whatever the environment
    // says; the socket preferably in the runtime folder.
    const auto data = data_dir(env, identifier);
    if (!data || !create_private_dir(*data)) {
        return Role::First;  // no store can open either; its step reports
    }
    std::vector<fs::path> socket_dirs;
    if (auto runtime = runtime_dir(env)) {
        socket_dirs.push_back(*runtime);
    }
    socket_dirs.push_back(*data);
    m_home->receiver = std::move(receiver);
    return m_home->start(*data, socket_dirs, identifier, message, handover_wait, ending_wait);
}

Expected<SingleInstance::Role> SingleInstance::Home::start(const fs::path& lock_dir,
                                                           const std::vector<fs::path>& socket_dirs,
                                                           std::string_view identifier,
                                                           std::string_view message,
                                                           std::chrono::milliseconds handover_wait,
                                                           std::chrono::milliseconds ending_wait) {
    const fs::path lock_path = lock_dir / (std::string(identifier) + ".lock");
    Fd file(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.get() < 0) {
        return os_error("opening " + lock_path.string());
    }
    auto deadline = std::chrono::steady_clock::now() + handover_wait;
    bool waited_for_end = false;
    while (true) {
        if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
            // A record left by an earlier holder is stale from now on.
            (void)::ftruncate(file.get(), 0);
            lock_fd = file.release();
            listen_in(socket_dirs, std::string(identifier) + ".sock");
            write_record(lock_fd, socket_path.string());
            return Role::First;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return os_error("locking " + lock_path.string());
        }
        const auto record = read_record(file.get());
        if (record && *record == kEndingRecord) {
            // It ends in a moment: the lock is ours then.
            if (!waited_for_end) {
                waited_for_end = true;
                deadline = std::max(deadline, std::chrono::steady_clock::now() + ending_wait);
            }
        } else if (record && record->empty()) {
            return Role::Unreachable;  // the holder runs without a hand-over
        } else if (record && send_handover(*record, message, deadline)) {
            return Role::HandedOver;
        }
        if (std::chrono::steady_clock::now() + kRetryPause > deadline) {
            return Role::Unreachable;
        }
        // The holder may not listen yet, or may be ending: then the lock is ours
        // at the next turn.
        std::this_thread::sleep_for(kRetryPause);
    }
}

void SingleInstance::Home::listen_in(const std::vector<fs::path>& dirs, std::string_view name) {
    for (const fs::path& dir : dirs) {
        const fs::path path = dir / name;
        const auto addr = unix_address(path);
        if (!addr) {
            continue;
        }
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd.get() < 0) {
            return;
        }
        // We hold the lock, so a socket file left there is stale.
        ::unlink(addr->addr.sun_path);
        if (::bind(fd.get(), addr->get(), sizeof addr->addr) != 0 || ::listen(fd.get(), 8) != 0) {
            continue;
        }
        ::chmod(addr->addr.sun_path, 0600);
        listen_fd = fd.release();
        socket_path = path;
        return;
    }
}

void SingleInstance::mark_ending() {
    if (m_home->lock_fd < 0) {
        return;
    }
    if (m_home->listen_fd >= 0) {
        ::close(m_home->listen_fd);
        m_home->listen_fd = -1;
        if (const auto addr = unix_address(m_home->socket_path)) {
            ::unlink(addr->addr.sun_path);
        }
    }
    // Emptied first: a reader in between sees no record yet and looks again.
    (void)::ftruncate(m_home->lock_fd, 0);
    write_record(m_home->lock_fd, std::string(kEndingRecord));
}

std::optional<Handover> SingleInstance::Home::accept() {
    if (listen_fd < 0) {
        return std::nullopt;
    }
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
        ::close(fd);
        return std::nullopt;
    }
    std::string message;
    char buf[4096];
    while (message.size() <= kMaxMessage) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kReadTimeoutMs) <= 0) {
            break;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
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

int SingleInstance::wait_fd() const {
    return m_home->listen_fd;
}

bool SingleInstance::receive() {
    auto handover = m_home->accept();
    if (!handover) {
        return false;
    }
    if (m_home->receiver) {
        m_home->receiver(*handover);
    }
    return true;
}

}  // namespace tarvio::desktop
