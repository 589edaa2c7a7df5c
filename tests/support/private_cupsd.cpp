/*
 * Runs a cupsd of the test's own under a temporary directory. The constructor picks a loopback
 * port, creates the folders and configuration files, and spawns the daemon in the foreground; it
 * retries up to three times with a fresh port. start polls until the daemon accepts a TCP connect
 * or exits. stop sends SIGCONT and then SIGTERM, and after five seconds SIGKILL. freeze and thaw
 * pause and resume the daemon with signals. Admin commands go through run_tool, and their output
 * gathers in log/tools.log for error messages.
 */
#include "support/private_cupsd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/cupsd_config.h"

extern char** environ;

namespace tarvio::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port that was free a moment ago; cupsd binds it itself.
std::uint16_t free_loopback_port() {
    // Binding to port 0 lets the kernel choose the port. The socket is closed before cupsd starts,
    // so another process may take the port in between; the constructor's retries cover that case.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        throw std::runtime_error("private cupsd: no free port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

// A connect to the daemon's port that blocks; it gives true once something is listening there.
bool answers(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out) {
        throw std::runtime_error("private cupsd: cannot write " + path.string());
    }
}

// The owner is user 0 and the group is lp, or 0 when there is no lp group, and the mode comes from
// kCupsdFolders. A failure of chown or chmod throws.
void make_dir(const fs::path& path, mode_t mode, gid_t group) {
    fs::create_directories(path);
    if (::chown(path.c_str(), 0, group) != 0 || ::chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("private cupsd: cannot set up " + path.string());
    }
}

}  // namespace

PrivateCupsd::PrivateCupsd(std::string extra_config) : m_extra_config(std::move(extra_config)) {
    // The backends run as lp and must reach the spool through our directory.
    ::chmod(m_dir.path().c_str(), 0755);
    // A daemon that exits or never answers gets a new port and freshly written configuration,
    // three tries in all.
    for (int tries = 0; tries < 3; ++tries) {
        m_port = free_loopback_port();
        write_config();
        if (start()) {
            return;
        }
    }
    // The error log that is shown comes from the last try.
    throw std::runtime_error("private cupsd did not start:\n" + error_log());
}

PrivateCupsd::~PrivateCupsd() {
    stop();
}

std::string PrivateCupsd::server() const {
    return "127.0.0.1:" + std::to_string(m_port);
}

void PrivateCupsd::write_config() {
    const group* lp = ::getgrnam("lp");
    const gid_t lp_gid = lp ? lp->gr_gid : 0;
    const fs::path root = m_dir.path();
    for (const auto& folder : kCupsdFolders) {
        make_dir(root / folder.name, folder.mode, lp_gid);
    }
    write_file(root / "etc" / "cupsd.conf", cupsd_conf(m_port, m_extra_config));
    write_file(root / "etc" / "cups-files.conf", cups_files_conf(root.string()));
}

bool PrivateCupsd::start() {
    const fs::path etc = m_dir.path() / "etc";
    const std::string conf = (etc / "cupsd.conf").string();
    const std::string files = (etc / "cups-files.conf").string();
    // -f keeps cupsd in the foreground, so m_pid is the daemon itself and waitpid can see it exit.
    // -c and -s point it at the private configuration files.
    std::vector<std::string> args = {"/usr/sbin/cupsd", "-f", "-c", conf, "-s", files};
    std::vector<char*> argv;
    // The pointers refer into args, which outlives the posix_spawn call.
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    if (::posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        m_pid = -1;
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // An exit before the port answers means the daemon failed. waitpid has already reaped it,
        // and the caller tries again.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        if (answers(m_port)) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    // A daemon that is still alive but has not answered after 10 seconds is stopped before the
    // next try.
    stop();
    return false;
}

void PrivateCupsd::freeze() {
    ::kill(m_pid, SIGSTOP);
}

void PrivateCupsd::thaw() {
    ::kill(m_pid, SIGCONT);
}

void PrivateCupsd::stop() {
    // m_pid is -1 whenever no live daemon is known, so repeated calls do nothing.
    if (m_pid <= 0) {
        return;
    }
    ::kill(m_pid, SIGCONT);  // a frozen daemon would handle SIGTERM only when let go
    ::kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    // Checks every 10 ms for the exit; after 5 s it sends SIGKILL and reaps the process with a
    // blocking wait.
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    m_pid = -1;
}

int PrivateCupsd::run_tool(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (m_dir.path() / "log" / "tools.log").string();
    // The tool's stdout and stderr both append to log/tools.log, which keeps growing across calls.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 covers both a failed spawn and death by a signal; otherwise the result is the exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void PrivateCupsd::add_raw_queue(const std::string& name, const std::string& host,
                                 std::uint16_t port) {
    const int status = run_tool({"/usr/sbin/lpadmin", "-h", server(), "-p", name, "-E", "-v",
                                 raw_queue_device(host, port), "-o", kAbortPolicy});
    if (status != 0) {
        // The whole tools log, including the output of earlier tools.
        std::ifstream in(m_dir.path() / "log" / "tools.log");
        std::stringstream text;
        text << in.rdbuf();
        throw std::runtime_error("lpadmin failed for " + name + ":\n" + text.str() + error_log());
    }
}

std::string PrivateCupsd::error_log() const {
    std::ifstream in(m_dir.path() / "log" / "error_log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace tarvio::test
