/*
 * Tests how a log line is built, how control characters in messages are escaped, how excerpt
 * shortens long text, that debug lines are dropped, and the rules for the log file at start. A
 * line reads "[date][time][target][LEVEL][label/thread] message". The label comes from the runtime
 * task and falls back to "main"; the thread part is the thread's name. The file tests start
 * logging in a temporary folder, log with info and read the file back. A LetGoOfTheLogFile
 * switches back to console logging before the folder is removed.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "common/task.h"
#include "support/temp_dir.h"

namespace tarvio::log {
namespace {

TEST(LogLine, UnlabelledMainThread) {
    // Outside any task the label falls back to "main"; naming this thread main fills in the second
    // part, giving "main/main".
    set_thread_name(kMainThreadName);
    std::string line = format_log_line(Level::Info, kAppTarget, "DB path: /x/agent.db");
    // The dot in the path is escaped in the pattern, so only the literal message matches.
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[tarvio_print\]\[INFO\])"
                         R"(\[main/main\] DB path: /x/agent\.db)")))
        << line;
}

TEST(LogLine, LabelledTaskOnRuntimeThread) {
    Runtime rt;
    std::string line;
    // The task runs on a runtime thread under the label "cloud-worker". wait_idle must return
    // before `line` is read, because another thread writes it.
    rt.spawn([&] { line = format_log_line(Level::Warn, kPrintingTarget, "x"); }, "cloud-worker");
    ASSERT_TRUE(rt.wait_idle());
    EXPECT_TRUE(line.ends_with("][tarvio_print::printing][WARN][cloud-worker/tarvio-runtime] x"))
        << line;
}

TEST(LogLine, UnnamedThreadShowsQuestionMark) {
    std::string line;
    // A plain std::thread has no name and no label, so the line shows the "main" fallback and "?".
    std::thread([&] { line = format_log_line(Level::Error, kAppTarget, "m"); }).join();
    EXPECT_TRUE(line.ends_with("[tarvio_print][ERROR][main/?] m")) << line;
}

TEST(LogLine, ControlCharactersCannotEndTheLineOrForgeAnother) {
    const std::pair<std::string, std::string> cases[] = {
        {"host 10.0.0.1\n[2026-01-01][00:00:00][tarvio_print][INFO][main/main] forged",
         "host 10.0.0.1\\n[2026-01-01][00:00:00][tarvio_print][INFO][main/main] forged"},
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0x", 5), "nul\\0x"},
        {"\x1b[2Jescape\x7f", "\\u{1b}[2Jescape\\u{7f}"},
        {"c1 \xC2\x9B"
         "31m",
         "c1 \\u{9b}31m"},
        {"plain ✓ İş \\n stays", "plain ✓ İş \\n stays"},
    };
    for (const auto& [message, shown] : cases) {
        const std::string line = format_log_line(Level::Info, kAppTarget, message);
        EXPECT_TRUE(line.ends_with("] " + shown)) << line;
        // Checked on the whole line: no raw CR or LF may reach the output.
        EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos) << line;
    }
}

TEST(Excerpt, BoundsOutsideTextWithAMarker) {
    // Text up to kMaxExcerptBytes comes back unchanged, including text of exactly that length.
    EXPECT_EQ(excerpt(""), "");
    EXPECT_EQ(excerpt("10.0.0.7"), "10.0.0.7");
    const std::string limit(kMaxExcerptBytes, 'a');
    EXPECT_EQ(excerpt(limit), limit);
    const std::string huge = std::string(10 * 1024 * 1024, 'b');
    // 10 * 1024 * 1024 = 10485760. The marker reports the full input size, not the number of bytes
    // kept.
    EXPECT_EQ(excerpt(huge), std::string(kMaxExcerptBytes, 'b') + "… [cut: 10485760 bytes in all]");
    // A cut never splits a character: "ş" is two bytes, the cut would fall
    // between them.
    const std::string turkish = std::string(kMaxExcerptBytes - 1, 'c') + "ş" + "tail";
    // The input is (kMaxExcerptBytes - 1) + 2 + 4 bytes, which the marker reports as 1029, so
    // kMaxExcerptBytes is 1024. Both bytes of the character are dropped rather than split.
    EXPECT_EQ(excerpt(turkish),
              std::string(kMaxExcerptBytes - 1, 'c') + "… [cut: 1029 bytes in all]");
}

TEST(LogFilter, DebugIsNeverWritten) {
    // Capture collects the messages logged while it exists. The debug call never shows up, and the
    // {} placeholder in info is filled in.
    Capture capture;
    debug(kAppTarget, "token prefix {}", "abcd");
    info(kAppTarget, "visible {}", 1);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"visible 1"});
}

// The log file stays open until the next start. Windows cannot remove a folder
// that holds an open file, so a test lets go of its file before its folder goes.
struct LetGoOfTheLogFile {
    // Switching back to console logging lets go of the log file.
    ~LetGoOfTheLogFile() { start_console_logging(); }
};

std::uintmax_t size_of(const std::filesystem::path& p) {
    return std::filesystem::file_size(p);
}

// The limit is 40000 bytes. An existing file at or below it is kept and appended to. One byte over
// and it is deleted and started fresh, so only the new short line remains (under 200 bytes).
TEST(LogFileRule, SizeAtStartDecidesBetweenKeepAndDelete) {
    struct Case {
        const char* name;
        std::size_t existing;
        bool kept;
    } cases[] = {{"exactly the limit is kept", 40000, true},
                 {"one byte over is deleted", 40001, false},
                 {"small file is kept", 10, true}};
    for (const auto& c : cases) {
        test::TempDir dir;
        // Declared after `dir`, so it is destroyed first and the file is closed before the folder
        // is deleted.
        const LetGoOfTheLogFile let_go;
        auto logs = dir / "state" / "com.tarvio.cloud.print" / "logs";
        std::filesystem::create_directories(logs);
        { std::ofstream(logs / "Tarvio Printer.log") << std::string(c.existing, 'x'); }
        ASSERT_TRUE(start_logging(logs, "Tarvio Printer.log")) << c.name;
        info(kAppTarget, "hello");
        auto size = size_of(logs / "Tarvio Printer.log");
        std::ifstream in(logs / "Tarvio Printer.log", std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), {});
        if (c.kept) {
            EXPECT_GT(size, c.existing) << c.name;
            EXPECT_EQ(content.substr(0, c.existing), std::string(c.existing, 'x')) << c.name;
        } else {
            EXPECT_LT(size, 200u) << c.name;
        }
        EXPECT_TRUE(content.ends_with("] hello\n")) << c.name;
        EXPECT_EQ(content.find('\r'), std::string::npos) << "a line ends with LF alone";
    }
}

// A line logged before the file opens must be written to the file ahead of the lines that follow,
// in the order they were logged.
TEST(LogFileRule, LinesBeforeTheFileIsOpenReachItFirst) {
    test::TempDir dir;
    const LetGoOfTheLogFile let_go;
    start_console_logging();
    info(kAppTarget, "before the file");
    // Console logging alone must not create the log folder.
    EXPECT_FALSE(std::filesystem::exists(dir / "logs")) << "nothing touches the folder yet";
    ASSERT_TRUE(start_file_logging(dir / "logs", "t.log"));
    info(kAppTarget, "after");
    std::ifstream in(dir / "logs" / "t.log");
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(std::regex_match(content, std::regex(R"(\[[^\n]*\] before the file\n)"
                                                     R"(\[[^\n]*\] after\n)")))
        << content;
}

TEST(LogFileRule, UnusableDirectoryIsAnError) {
    test::TempDir dir;
    std::ofstream(dir / "file") << "x";
    // A regular file stands where a parent folder is needed, so the log folder cannot be made.
    auto result = start_logging(dir / "file" / "logs", "Tarvio Printer.log");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().display().find("log directory"), std::string::npos);
}

}  // namespace
}  // namespace tarvio::log
