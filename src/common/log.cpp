#include "common/log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>

#include "common/files.h"
#include "common/task.h"
#include "common/utf8.h"

namespace tarvio::log {

// Where finished lines go: each line arrives whole, without its line feed. A sink
// may throw; write() keeps that from costing more than the line.
class LineSink {
public:
    virtual ~LineSink() = default;
    virtual void write_line(std::string_view line) = 0;
};

namespace {

struct Sinks {
    std::mutex mutex;
    std::vector<std::shared_ptr<LineSink>> sinks;
};

Sinks& sinks() {
    static Sinks* s = new Sinks;  // outlives every thread that may still log at exit
    return *s;
}

std::tm local_now() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm;
}

// Written as the project writes a text for debugging: \n, \r, \t, \0 and \u{1b}.
// Besides the C0 codes and DEL, the C1 codes (U+0080 to U+009F in UTF-8) go too:
// some terminals act on them when the log is looked at there.
void append_escaped(std::string& out, std::string_view message) {
    for (std::size_t i = 0; i < message.size(); ++i) {
        const auto c = static_cast<unsigned char>(message[i]);
        const bool c1 = c == 0xC2 && i + 1 < message.size() &&
                        static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(message[i + 1]) <= 0x9F;
        if (c1) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(message[++i]));
        } else if (c >= 0x20 && c != 0x7F) {
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == 0) {
            out += "\\0";
        } else {
            out += fmt::format("\\u{{{:x}}}", c);
        }
    }
}

// write(2) that a reader gone away cannot turn into the end of the process: the
// SIGPIPE that such a write raises is directed at this thread, so it is blocked
// here for the call and taken off the pending set before the mask comes back.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    const int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        const timespec zero{};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return n;
}

// Standard output or the log file, written line by line with write(2). A line
// that cannot be written is dropped from this output alone; the next one tries
// again. Nothing here throws.
class FdSink final : public LineSink {
public:
    enum class Kind {
        Stream,  // not ours alone (standard output): what was written stays
        File,    // our log file: a line cut short is taken out again
    };
    FdSink(int fd, Kind kind) : m_fd(fd), m_kind(kind) {}
    ~FdSink() override {
        if (m_kind == Kind::File) {
            ::close(m_fd);
        }
    }
    FdSink(const FdSink&) = delete;
    FdSink& operator=(const FdSink&) = delete;

    void write_line(std::string_view text) override {
        std::string line(text);
        line += '\n';
        std::lock_guard lock(m_mutex);
        const off_t end = m_kind == Kind::File ? ::lseek(m_fd, 0, SEEK_END) : -1;
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = write_without_sigpipe(m_fd, line.data() + done, line.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        if (done > 0 && done < line.size() && end >= 0) {
            // A full disk took part of the line: keep the file made of whole lines.
            (void)::ftruncate(m_fd, end);
        }
    }

private:
    std::mutex m_mutex;
    const int m_fd;
    const Kind m_kind;
};

// Holds the lines written before the log file is open and then passes them, and
// every later one, on to the file.
class HoldSink final : public LineSink {
public:
    void write_line(std::string_view line) override {
        std::lock_guard lock(m_mutex);
        if (m_file) {
            m_file->write_line(line);
            return;
        }
        if (m_held.size() == kHeldLines) {
            m_held.pop_front();
        }
        m_held.emplace_back(line);
    }
    void pass_on_to(std::shared_ptr<FdSink> file) {
        std::lock_guard lock(m_mutex);
        for (const auto& line : m_held) {
            file->write_line(line);
        }
        m_held.clear();
        m_file = std::move(file);
    }

private:
    std::mutex m_mutex;
    std::deque<std::string> m_held;
    std::shared_ptr<FdSink> m_file;
};

// The product's outputs; a later start (tests start several times) replaces them.
struct ProductOutputs {
    std::mutex mutex;
    std::shared_ptr<FdSink> console;
    std::shared_ptr<HoldSink> hold;
    std::shared_ptr<FdSink> file;
};

ProductOutputs& product() {
    static ProductOutputs* p = new ProductOutputs;
    return *p;
}

void replace_sink(const std::shared_ptr<LineSink>& old, std::shared_ptr<LineSink> with) {
    std::lock_guard lock(sinks().mutex);
    auto& v = sinks().sinks;
    v.erase(std::remove(v.begin(), v.end(), old), v.end());
    if (with) {
        v.push_back(std::move(with));
    }
}

// O_NOFOLLOW gives ELOOP for a link; O_NONBLOCK gives ENXIO for a FIFO that
// nobody reads (or a device without a driver).
Error file_error(int code, const std::string& what) {
    const char* text = code == ELOOP   ? "it is a symbolic link"
                       : code == ENXIO ? "not a regular file"
                                       : std::strerror(code);
    return Error(text, code).context(what);
}

// O_NONBLOCK: a FIFO planted under the name must not hang the start; it is
// refused below as no regular file. O_EXCL first, so that the file that we
// create is 0600 whatever the umask.
Expected<int> open_log_file(const std::filesystem::path& file) {
    const std::string what = "failed to open log file " + file.string();
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(file.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
    } else if (errno == EEXIST) {
        fd = ::open(file.c_str(), kFlags);
    }
    if (fd < 0) {
        return file_error(errno, what);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Error("not a regular file").context(what);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "?";
}

std::string format_log_line(Level level, std::string_view target, std::string_view message) {
    const char* label = worker_label();
    // Date and time are two separate readings of the clock, so a line written at
    // midnight may pair the day before with 00:00:00.
    const std::tm date = local_now();
    const std::tm time = local_now();
    std::string line =
        fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}][{}/{}] ", date.tm_year + 1900,
                    date.tm_mon + 1, date.tm_mday, time.tm_hour, time.tm_min, time.tm_sec, target,
                    level_name(level), label ? label : "main", thread_name());
    append_escaped(line, message);
    return line;
}

std::string excerpt(std::string_view text) {
    if (text.size() <= kMaxExcerptBytes) {
        return std::string(text);
    }
    return fmt::format("{}… [cut: {} bytes in all]",
                       text.substr(0, utf8::floor_cut(text, kMaxExcerptBytes)), text.size());
}

void report_on_stderr(std::string_view text) {
    std::fflush(stdout);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
}

void write(Level level, std::string_view target, std::string_view message) {
    const std::string line = format_log_line(level, target, message);
    std::vector<std::shared_ptr<LineSink>> targets;
    {
        std::lock_guard lock(sinks().mutex);
        targets = sinks().sinks;
    }
    for (auto& sink : targets) {
        // Whatever a sink does, a line costs at most itself.
        try {
            sink->write_line(line);
        } catch (...) {
        }
    }
}

namespace {

void add_sink(std::shared_ptr<LineSink> sink) {
    std::lock_guard lock(sinks().mutex);
    sinks().sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<LineSink>& sink) {
    replace_sink(sink, nullptr);
}

}  // namespace

void start_console_logging() {
    auto& p = product();
    std::lock_guard lock(p.mutex);
    remove_sink(p.console);
    remove_sink(p.hold);
    remove_sink(p.file);
    p.console = std::make_shared<FdSink>(STDOUT_FILENO, FdSink::Kind::Stream);
    p.hold = std::make_shared<HoldSink>();
    p.file = nullptr;
    add_sink(p.console);
    add_sink(p.hold);
}

Expected<void> start_file_logging(const std::filesystem::path& dir, const std::string& file_name) {
    if (auto made = files::create_dirs(dir, 0700); !made) {
        return Error(made.error().cause(), made.error().code())
            .context("failed to create log directory " + dir.string());
    }
    files::drop_group_and_other_access(dir);
    const auto file = dir / file_name;
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uintmax_t>(st.st_size) > kMaxLogFileBytes && ::unlink(file.c_str()) != 0 &&
        errno != ENOENT) {
        return file_error(errno, "failed to delete log file " + file.string());
    }
    const int fd = TRY(open_log_file(file));
    auto sink = std::make_shared<FdSink>(fd, FdSink::Kind::File);

    auto& p = product();
    std::lock_guard lock(p.mutex);
    if (p.file) {
        remove_sink(p.file);
    }
    p.file = sink;
    if (p.hold) {
        p.hold->pass_on_to(sink);
        replace_sink(p.hold, sink);
        p.hold = nullptr;
    } else {
        add_sink(sink);
    }
    return {};
}

Expected<void> start_logging(const std::filesystem::path& dir, const std::string& file_name) {
    start_console_logging();
    return start_file_logging(dir, file_name);
}

class Capture::Sink final : public LineSink {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    void write_line(std::string_view line) override {
        std::lock_guard lock(m_mutex);
        m_lines.emplace_back(line);
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

Capture::Capture() : m_sink(std::make_shared<Sink>()) {
    add_sink(m_sink);
}

Capture::~Capture() {
    remove_sink(m_sink);
}

std::vector<std::string> Capture::lines() const {
    return m_sink->lines();
}

std::vector<std::string> Capture::messages() const {
    return messages_of("");
}

std::vector<std::string> Capture::messages_of(std::string_view marker) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
        if (line.find(marker) != std::string::npos) {
            auto pos = line.find("] ");
            out.push_back(pos == std::string::npos ? line : line.substr(pos + 2));
        }
    }
    return out;
}

bool Capture::contains(std::string_view message) const {
    auto all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
}

}  // namespace tarvio::log
