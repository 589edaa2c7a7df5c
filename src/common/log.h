// The one logging facade. A record has a level, a target and a message; records
// below Info cost one comparison and are never formatted. Each passing record
// becomes one line
//   [2026-12-14][09:30:00][tarvio_print][INFO][dlq-worker/tarvio-runtime] message
// written to every sink (standard output and the log file in the product). A line
// is always one line: control characters in a message are escaped. Text from
// outside (answers, addresses, names) goes in through excerpt(), which bounds it.
//
//   log::info(log::kAppTarget, "DB path: {}", path);
//   log::error(log::kAppTarget, "bad jobs json: {}", log::excerpt(body));
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tarvio::log {

enum class Level { Error, Warn, Info, Debug, Trace };

inline constexpr std::string_view kAppTarget = "tarvio_print";
inline constexpr std::string_view kPrintingTarget = "tarvio_print::printing";
inline constexpr Level kMinimumLevel = Level::Info;
// Larger log files are deleted at start-up; nothing limits them while running.
inline constexpr std::uintmax_t kMaxLogFileBytes = 40000;

inline bool enabled(Level level) {
    return level <= kMinimumLevel;
}

std::string_view level_name(Level level);

// The finished line without its line feed, for the current thread and task.
// Control characters of the message (C0, DEL and C1) are written as \n, \r, \t,
// \0 or \u{1b}, so that no text can end a line or forge the next one.
std::string format_log_line(Level level, std::string_view target, std::string_view message);

// The most of one outside text that goes into a log line.
inline constexpr std::size_t kMaxExcerptBytes = 1024;

// Outside text as it may enter a log line: the text itself when it is at most
// kMaxExcerptBytes long; else its first kMaxExcerptBytes, cut at a character
// boundary, and a marker with the whole size, "… [cut: 10485760 bytes in all]".
std::string excerpt(std::string_view text);

// Formats and writes one record that has passed the filter.
void write(Level level, std::string_view target, std::string_view message);

// A report that is no log line (a fatal error, a start that hands over to no one):
// one line on standard error only, never in the log file or on standard output.
void report_on_stderr(std::string_view text);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
    if (enabled(level)) {
        write(level, target, fmt::format(format, std::forward<Args>(args)...));
    }
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Debug, target, f, std::forward<Args>(args)...);
}

// Start-up of the product's outputs, in two steps, so that a second start of the
// program, which hands over and ends, never touches the running instance's file.
//
// First standard output, at once. The lines written from then on are also held
// (at most kHeldLines of them) for the log file.
void start_console_logging();
inline constexpr std::size_t kHeldLines = 200;
// Then, once this process is known to be the one instance, the log file
// `dir/file_name`: the folder is created (0700, and its missing parents too),
// a file larger than kMaxLogFileBytes is deleted, and the file (0600) is opened
// for appending, never through a symbolic link nor anything but a regular file,
// and kept open; the held lines are written to it first.
//
// Writing never ends or stops the program: a line that cannot be written (full
// disk, quota, I/O error, a reader of standard output that went away) is dropped
// from that output alone, a line cut short is taken back out of the file, and
// the next line tries again.
Expected<void> start_file_logging(const std::filesystem::path& dir, const std::string& file_name);
// Both steps at once.
Expected<void> start_logging(const std::filesystem::path& dir, const std::string& file_name);

// Keeps every line written while it lives; for tests.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<std::string> lines() const;     // whole lines, no line feed
    std::vector<std::string> messages() const;  // the text after the "] " prefix
    // The messages of the lines that contain `marker` (e.g. "][tarvio_print][" or "[main/").
    std::vector<std::string> messages_of(std::string_view marker) const;
    bool contains(std::string_view message) const;

private:
    class Sink;
    std::shared_ptr<Sink> m_sink;
};

}  // namespace tarvio::log
