#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/task.h"

namespace tarvio::log {
namespace {

// Our lines are finished before they reach a sink; the sink's formatter only
// appends the line feed.
class PassThroughFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<PassThroughFormatter>();
    }
};

struct Sinks {
    std::mutex mutex;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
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
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}][{}/{}] {}",
                       date.tm_year + 1900, date.tm_mon + 1, date.tm_mday, time.tm_hour,
                       time.tm_min, time.tm_sec, target, level_name(level), label ? label : "main",
                       thread_name(), message);
}

void write(Level level, std::string_view target, std::string_view message) {
    const std::string line = format_log_line(level, target, message);
    spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()),
                                 spdlog::level::info,
                                 spdlog::string_view_t(line.data(), line.size()));
    std::vector<std::shared_ptr<spdlog::sinks::sink>> targets;
    {
        std::lock_guard lock(sinks().mutex);
        targets = sinks().sinks;
    }
    for (auto& sink : targets) {
        sink->log(msg);
        sink->flush();
    }
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    sink->set_formatter(std::make_unique<PassThroughFormatter>());
    std::lock_guard lock(sinks().mutex);
    sinks().sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    std::lock_guard lock(sinks().mutex);
    auto& v = sinks().sinks;
    v.erase(std::remove(v.begin(), v.end(), sink), v.end());
}

Expected<void> start_logging(const std::filesystem::path& dir, const std::string& file_name) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        return Error(ec.message(), ec.value())
            .context("failed to create log directory " + dir.string());
    }
    ::chmod(dir.c_str(), 0700);
    const auto file = dir / file_name;
    if (std::filesystem::exists(file, ec) &&
        std::filesystem::file_size(file, ec) > kMaxLogFileBytes && !ec) {
        if (!std::filesystem::remove(file, ec) || ec) {
            return Error(ec.message(), ec.value())
                .context("failed to delete log file " + file.string());
        }
    }
    // Create it ourselves so that the mode does not depend on the umask.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        return Error(std::strerror(err), err).context("failed to open log file " + file.string());
    }
    ::close(fd);
    std::shared_ptr<spdlog::sinks::sink> file_sink;
    try {
        file_sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
    } catch (const std::exception& e) {
        return Error(e.what()).context("failed to open log file " + file.string());
    }
    // A second start (tests do that) replaces the outputs of the first.
    static std::vector<std::shared_ptr<spdlog::sinks::sink>> product_sinks;
    for (const auto& old : product_sinks) {
        remove_sink(old);
    }
    product_sinks = {std::make_shared<spdlog::sinks::stdout_sink_mt>(), std::move(file_sink)};
    for (const auto& sink : product_sinks) {
        add_sink(sink);
    }
    return {};
}

class Capture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return m_lines;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        m_lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

private:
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

std::vector<std::string> Capture::messages() const { return messages_of(""); }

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
