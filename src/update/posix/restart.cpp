#include "update/restart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "update/install.h"

extern char** environ;

namespace tarvio::update {
namespace {

namespace fs = std::filesystem;

constexpr char kStartedByte = 'S';     // from the new program: it runs
constexpr char kExecFailedByte = 'F';  // from this process: it puts the file back itself
// After killing a new process that never reported, how long to wait for it to be
// gone before the previous program is started in its place.
constexpr int kGoneWaitMs = 5000;

Error os_error(const std::string& what) {
    const int code = errno;
    return Error(std::strerror(code), code).context(what);
}

// Stable NUL-terminated pointers into a copy of the texts, null-ended, for
// execve(); made before a fork, since the child may not allocate.
class CStringArray {
public:
    explicit CStringArray(std::vector<std::string> texts) : m_texts(std::move(texts)) {
        for (auto& t : m_texts) {
            m_pointers.push_back(t.data());
        }
        m_pointers.push_back(nullptr);
    }
    char* const* get() const { return m_pointers.data(); }

private:
    std::vector<std::string> m_texts;
    std::vector<char*> m_pointers;
};

std::vector<std::string> argv_of(const fs::path& program,
                                 const std::vector<std::string>& arguments) {
    return arguments.empty() ? std::vector<std::string>{program.string()} : arguments;
}

// What the watchdog needs, all made before the fork: from the fork on, the child
// of this threaded process may call only async-signal-safe functions.
struct WatchPlan {
    const char* executable;
    const char* previous;
    const char* folder;
    char* const* argv;
    char* const* envp;
    int socket;  // the watchdog's end
    int pidfd;   // this process, to end it if it never reports; -1 where unavailable
    int timeout_ms;
    int max_fd;
};

long long monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void close_range_of(int first, int last, int max_fd) {
    if (first > last) {
        return;
    }
    if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) {
        return;
    }
    for (int fd = first; fd <= std::min(last, max_fd); ++fd) {
        ::close(fd);
    }
}

// The watchdog must hold nothing of this process: above all not the
// single-instance lock and socket, or the new program would find "another
// instance" and hand over to nobody.
void close_all_but(const WatchPlan& plan) {
    int keep[2] = {plan.socket, plan.pidfd < 0 ? plan.socket : plan.pidfd};
    if (keep[0] > keep[1]) {
        std::swap(keep[0], keep[1]);
    }
    close_range_of(3, keep[0] - 1, plan.max_fd);
    close_range_of(keep[0] + 1, keep[1] - 1, plan.max_fd);
    close_range_of(keep[1] + 1, INT_MAX, plan.max_fd);
}

// Signal handlers of this process make no sense in the watchdog, nor a blocked
// signal in the program it may start.
void reset_signals() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old {};
        if (sig != SIGKILL && sig != SIGSTOP && ::sigaction(sig, nullptr, &old) == 0 &&
            old.sa_handler != SIG_IGN) {
            ::sigaction(sig, &default_action, nullptr);
        }
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

enum class Outcome { Started, ExecFailed, Died, Silent };

Outcome wait_for_report(const WatchPlan& plan) {
    const long long deadline = monotonic_ms() + plan.timeout_ms;
    for (;;) {
        const long long left = deadline - monotonic_ms();
        if (left <= 0) {
            return Outcome::Silent;
        }
        pollfd watched{plan.socket, POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            return Outcome::Silent;
        }
        char byte = 0;
        const ssize_t n = ready < 0 ? -1 : ::read(plan.socket, &byte, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 1 && byte == kStartedByte) {
            return Outcome::Started;
        }
        if (n == 1 && byte == kExecFailedByte) {
            return Outcome::ExecFailed;
        }
        return Outcome::Died;  // closed without a word
    }
}

[[noreturn]] void watch(const WatchPlan& plan) {
    reset_signals();
    switch (wait_for_report(plan)) {
        case Outcome::Started:
            ::unlink(plan.previous);
            ::_exit(0);
        case Outcome::ExecFailed:
            ::_exit(0);
        case Outcome::Silent:
            // Whatever runs there is not a program that started: end it, and wait
            // until it is gone before the previous one starts.
            if (plan.pidfd < 0 ||
                ::syscall(SYS_pidfd_send_signal, plan.pidfd, SIGKILL, nullptr, 0) != 0) {
                ::rename(plan.previous, plan.executable);  // but start nothing beside it
                ::_exit(1);
            } else {
                pollfd gone{plan.pidfd, POLLIN, 0};
                ::poll(&gone, 1, kGoneWaitMs);
            }
            break;
        case Outcome::Died:
            break;
    }
    if (::rename(plan.previous, plan.executable) != 0) {
        ::_exit(1);
    }
    const int dir = ::open(plan.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    ::execve(plan.executable, plan.argv, plan.envp);
    ::_exit(127);
}

// Forks the watchdog (through a short-lived middle process, so that it is nobody's
// child to reap) and gives this process's end of the reporting socket, ready to
// cross the exec.
Expected<int> start_watchdog(const fs::path& executable, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment,
                             std::chrono::milliseconds timeout) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return os_error("making the start report socket");
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);

    const std::string program = executable.string();
    const std::string previous = previous_executable_path(executable).string();
    const std::string folder =
        executable.parent_path().empty() ? std::string(".") : executable.parent_path().string();
    const CStringArray argv(argv_of(executable, arguments));
    const CStringArray envp(environment);
    const WatchPlan plan{
        .executable = program.c_str(),
        .previous = previous.c_str(),
        .folder = folder.c_str(),
        .argv = argv.get(),
        .envp = envp.get(),
        .socket = ends[0],
        .pidfd = pidfd,
        .timeout_ms = static_cast<int>(std::clamp<long long>(timeout.count(), 0, INT_MAX)),
        .max_fd = files.rlim_cur == RLIM_INFINITY || files.rlim_cur > INT_MAX
                      ? INT_MAX
                      : static_cast<int>(files.rlim_cur)};

    const pid_t middle = ::fork();
    if (middle == 0) {
        close_all_but(plan);
        const pid_t watchdog = ::_Fork();
        if (watchdog == 0) {
            watch(plan);
        }
        ::_exit(watchdog < 0 ? 1 : 0);
    }
    const int fork_error = errno;
    ::close(ends[0]);
    if (pidfd >= 0) {
        ::close(pidfd);
    }
    if (middle < 0) {
        ::close(ends[1]);
        errno = fork_error;
        return os_error("starting the start watchdog");
    }
    int status = 0;
    pid_t waited = 0;
    while ((waited = ::waitpid(middle, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited == middle && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        ::close(ends[1]);
        return Error("the start watchdog could not be started");
    }
    // From here the end crosses the exec; until now no other thread's child could
    // take it along.
    if (::fcntl(ends[1], F_SETFD, 0) != 0) {
        Error failed = os_error("passing the start report socket on");
        ::close(ends[1]);
        return failed;
    }
    return ends[1];
}

// The cause, with the previous executable back in place of the installed one.
Error put_back(const fs::path& executable, Error cause) {
    if (auto restored = restore_previous_executable(executable); !restored) {
        return Error(cause.display() + "; the previous executable could not be put back: " +
                         restored.error().display(),
                     cause.code());
    }
    return std::move(cause).context("the previous executable was put back");
}

}  // namespace

Expected<void> exec_program(const fs::path& program, const std::vector<std::string>& arguments,
                            const std::vector<std::string>& environment) {
    const CStringArray argv(argv_of(program, arguments));
    const CStringArray envp(environment);
    ::execve(program.c_str(), argv.get(), envp.get());
    const int code = errno;
    return Error(std::strerror(code), code).context("starting " + program.string());
}

std::vector<std::string> current_environment() {
    const std::string marker = std::string(kStartedFdVariable) + "=";
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (!std::string_view(*entry).starts_with(marker)) {
            out.emplace_back(*entry);
        }
    }
    return out;
}

Expected<void> start_installed(const fs::path& executable,
                               const std::vector<std::string>& arguments, const ExecFunction& exec,
                               std::chrono::milliseconds start_timeout) {
    std::vector<std::string> environment = current_environment();
    struct stat kept {};
    if (::lstat(previous_executable_path(executable).c_str(), &kept) != 0) {
        return exec(executable, arguments, environment);
    }
    auto report = start_watchdog(executable, arguments, environment, start_timeout);
    if (!report) {
        return put_back(executable, std::move(report).error());
    }
    environment.push_back(std::string(kStartedFdVariable) + "=" + std::to_string(*report));
    if (auto started = exec(executable, arguments, environment); !started) {
        ::send(*report, &kExecFailedByte, 1, MSG_NOSIGNAL);
        ::close(*report);
        return put_back(executable, std::move(started).error());
    }
    return {};
}

void report_update_started() {
    const char* value = std::getenv(kStartedFdVariable);
    if (!value) {
        return;
    }
    const std::string text = value;
    ::unsetenv(kStartedFdVariable);  // not for the programs this one starts
    report_update_started(text);
}

void report_update_started(std::string_view fd_text) {
    int fd = -1;
    const auto [end, error] = std::from_chars(fd_text.data(), fd_text.data() + fd_text.size(), fd);
    if (error != std::errc() || end != fd_text.data() + fd_text.size() || fd <= STDERR_FILENO) {
        return;
    }
    // Only a socket can be the watchdog's; anything else was not given for this.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return;
    }
    ::send(fd, &kStartedByte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

}  // namespace tarvio::update
