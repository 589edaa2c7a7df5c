#include "common/log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>

#include "common/files.h"
#include "common/local_time.h"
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
    return local_time(std::time(nullptr));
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

// Standard output or the log file, written line by line. A line that cannot be
// written is dropped from this output alone; the next one tries again. Nothing
// here throws.
class FileSink final : public LineSink {
public:
    enum class Kind {
        Stream,  // not ours alone (standard output): what was written stays
        File,    // our log file: a line cut short is taken out again
    };
    FileSink(files::AppendFile file, Kind kind) : m_file(std::move(file)), m_kind(kind) {}

    void write_line(std::string_view text) override {
        std::string line(text);
        line += '\n';  // a line feed alone, on every platform
        std::lock_guard lock(m_mutex);
        const auto end = m_kind == Kind::File ? m_file.size() : std::nullopt;
        const std::size_t done = m_file.append(line);
        if (done > 0 && done < line.size() && end) {
            // A full disk took part of the line: keep the file made of whole lines.
            m_file.truncate(*end);
        }
    }

private:
    std::mutex m_mutex;
    files::AppendFile m_file;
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
    void pass_on_to(std::shared_ptr<FileSink> file) {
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
    std::shared_ptr<FileSink> m_file;
};

// The product's outputs; a later start (tests start several times) replaces them.
struct ProductOutputs {
    std::mutex mutex;
    std::shared_ptr<FileSink> console;
    std::shared_ptr<HoldSink> hold;
    std::shared_ptr<FileSink> file;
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
    p.console =
        std::make_shared<FileSink>(files::AppendFile::standard_output(), FileSink::Kind::Stream);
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
    if (auto removed = files::remove_if_larger(file, kMaxLogFileBytes); !removed) {
        return std::move(removed).error().context("failed to delete log file " + file.string());
    }
    auto opened = files::AppendFile::open(file);
    if (!opened) {
        return std::move(opened).error().context("failed to open log file " + file.string());
    }
    auto sink = std::make_shared<FileSink>(std::move(opened).value(), FileSink::Kind::File);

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
