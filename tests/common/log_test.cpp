#include "common/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "common/task.h"
#include "support/temp_dir.h"

namespace tarvio::log {
namespace {

TEST(LogLine, UnlabelledMainThread) {
    set_thread_name(kMainThreadName);
    std::string line = format_log_line(Level::Info, kAppTarget, "DB path: /x/agent.db");
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[tarvio_print\]\[INFO\])"
                         R"(\[main/main\] DB path: /x/agent\.db)")))
        << line;
}

TEST(LogLine, LabelledTaskOnRuntimeThread) {
    Runtime rt;
    std::string line;
    rt.spawn([&] { line = format_log_line(Level::Warn, kPrintingTarget, "x"); }, "cloud-worker");
    ASSERT_TRUE(rt.wait_idle());
    EXPECT_TRUE(line.ends_with("][tarvio_print::printing][WARN][cloud-worker/tarvio-runtime] x"))
        << line;
}

TEST(LogLine, UnnamedThreadShowsQuestionMark) {
    std::string line;
    std::thread([&] { line = format_log_line(Level::Error, kAppTarget, "m"); }).join();
    EXPECT_TRUE(line.ends_with("[tarvio_print][ERROR][main/?] m")) << line;
}

TEST(LogFilter, DebugIsNeverWritten) {
    Capture capture;
    debug(kAppTarget, "token prefix {}", "abcd");
    info(kAppTarget, "visible {}", 1);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"visible 1"});
}

std::uintmax_t size_of(const std::filesystem::path& p) { return std::filesystem::file_size(p); }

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
        auto logs = dir / "state" / "com.tarvio.cloud.print" / "logs";
        std::filesystem::create_directories(logs);
        {
            std::ofstream(logs / "Tarvio Printer.log") << std::string(c.existing, 'x');
        }
        ASSERT_TRUE(start_logging(logs, "Tarvio Printer.log")) << c.name;
        info(kAppTarget, "hello");
        auto size = size_of(logs / "Tarvio Printer.log");
        std::ifstream in(logs / "Tarvio Printer.log");
        std::string content((std::istreambuf_iterator<char>(in)), {});
        if (c.kept) {
            EXPECT_GT(size, c.existing) << c.name;
            EXPECT_EQ(content.substr(0, c.existing), std::string(c.existing, 'x')) << c.name;
        } else {
            EXPECT_LT(size, 200u) << c.name;
        }
        EXPECT_TRUE(content.ends_with("] hello\n")) << c.name;
    }
}

TEST(LogFileRule, CreatesPrivateDirectoryAndFile) {
    test::TempDir dir;
    auto logs = dir / "a" / "b" / "logs";
    ASSERT_TRUE(start_logging(logs, "Tarvio Printer.log"));
    struct stat st {};
    ASSERT_EQ(::stat(logs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((logs / "Tarvio Printer.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LogFileRule, UnusableDirectoryIsAnError) {
    test::TempDir dir;
    std::ofstream(dir / "file") << "x";
    auto result = start_logging(dir / "file" / "logs", "Tarvio Printer.log");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().display().find("log directory"), std::string::npos);
}

}  // namespace
}  // namespace tarvio::log
