#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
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
        EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos) << line;
    }
}

TEST(Excerpt, BoundsOutsideTextWithAMarker) {
    EXPECT_EQ(excerpt(""), "");
    EXPECT_EQ(excerpt("10.0.0.7"), "10.0.0.7");
    const std::string limit(kMaxExcerptBytes, 'a');
    EXPECT_EQ(excerpt(limit), limit);
    const std::string huge = std::string(10 * 1024 * 1024, 'b');
    EXPECT_EQ(excerpt(huge), std::string(kMaxExcerptBytes, 'b') + "… [cut: 10485760 bytes in all]");
    // A cut never splits a character: "ş" is two bytes, the cut would fall
    // between them.
    const std::string turkish = std::string(kMaxExcerptBytes - 1, 'c') + "ş" + "tail";
    EXPECT_EQ(excerpt(turkish),
              std::string(kMaxExcerptBytes - 1, 'c') + "… [cut: 1029 bytes in all]");
}

TEST(LogFilter, DebugIsNeverWritten) {
    Capture capture;
    debug(kAppTarget, "token prefix {}", "abcd");
    info(kAppTarget, "visible {}", 1);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"visible 1"});
}

std::uintmax_t size_of(const std::filesystem::path& p) {
    return std::filesystem::file_size(p);
}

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
        { std::ofstream(logs / "Tarvio Printer.log") << std::string(c.existing, 'x'); }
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

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(LogFileRule, CreatesPrivateFoldersAndFileWhateverTheUmask) {
    test::TempDir dir;
    auto logs = dir / "a" / "b" / "logs";
    const mode_t old = ::umask(0);
    const auto started = start_logging(logs, "Tarvio Printer.log");
    ::umask(old);
    ASSERT_TRUE(started) << started.error().display();
    for (const auto& folder : {dir / "a", dir / "a" / "b", logs}) {
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    }
    EXPECT_EQ(mode_of(logs / "Tarvio Printer.log"), 0600u);
}

TEST(LogFileRule, LinesBeforeTheFileIsOpenReachItFirst) {
    test::TempDir dir;
    start_console_logging();
    info(kAppTarget, "before the file");
    EXPECT_FALSE(std::filesystem::exists(dir / "logs")) << "nothing touches the folder yet";
    ASSERT_TRUE(start_file_logging(dir / "logs", "t.log"));
    info(kAppTarget, "after");
    std::ifstream in(dir / "logs" / "t.log");
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(std::regex_match(content, std::regex(R"(\[[^\n]*\] before the file\n)"
                                                     R"(\[[^\n]*\] after\n)")))
        << content;
}

TEST(LogFileRule, NeverWritesThroughALinkOrIntoSomethingElsePlantedThere) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& file, const std::filesystem::path& victim)>
            plant;
        std::string error;
    } cases[] = {
        {"symbolic link to another file",
         [](const auto& file, const auto& victim) {
             std::filesystem::create_symlink(victim, file);
         },
         "it is a symbolic link"},
        {"dangling symbolic link",
         [](const auto& file, const auto& victim) {
             std::filesystem::create_symlink(victim.string() + ".new", file);
         },
         "it is a symbolic link"},
        // A FIFO would hold the start for ever waiting for a reader.
        {"FIFO", [](const auto& file, const auto&) { ::mkfifo(file.c_str(), 0600); },
         "not a regular file"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        std::filesystem::create_directories(dir / "logs");
        std::ofstream(dir / "victim") << "precious\n";
        c.plant(dir / "logs" / "t.log", dir / "victim");
        const auto started = start_logging(dir / "logs", "t.log");
        info(kAppTarget, "a line");
        ASSERT_FALSE(started) << c.name;
        EXPECT_EQ(started.error().display(),
                  "failed to open log file " + (dir / "logs" / "t.log").string() + ": " + c.error)
            << c.name;
        std::ifstream in(dir / "victim");
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "precious\n") << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir / "victim.new")) << c.name;
    }
}

// Runs `body` in a child process and gives its exit code, or -signal when a
// signal ended it: a failed write that ends the program shows here instead of
// ending the test binary. The child's standard output goes to /dev/null.
int run_in_child(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        std::_Exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::string whole_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

constexpr int kNoNamespace = 77;

// The log folder on a 64 KiB tmpfs in a private mount namespace, filled up
// while the program logs from two threads and then freed.
TEST(LogFileRule, AFullDiskCostsLinesNeverTheProcessAndTheFileResumes) {
    test::TempDir dir;
    const auto logs = dir / "logs";
    std::filesystem::create_directories(logs);
    const int code = run_in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", logs.c_str(), "tmpfs", 0, "size=64k") != 0) {
            return kNoNamespace;
        }
        if (!start_logging(logs, "t.log")) {
            return 2;
        }
        info(kAppTarget, "before the disk filled up");
        const int fill = ::open((logs / "fill").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'x');
        while (::write(fill, block.data(), block.size()) > 0) {
        }
        ::close(fill);
        std::thread other([] {
            for (int i = 0; i < 100; ++i) {
                info(kAppTarget, "while full, other thread, line {}", i);
            }
        });
        for (int i = 0; i < 100; ++i) {
            info(kAppTarget, "while full, line {}", i);
        }
        other.join();
        ::unlink((logs / "fill").c_str());
        info(kAppTarget, "after the disk was freed");

        const std::string content = whole_file(logs / "t.log");
        std::istringstream lines(content);
        std::string line;
        const std::regex whole(
            R"(\[[^\]]+\]\[[^\]]+\]\[tarvio_print\]\[INFO\]\[main/[^\]]+\] )"
            R"((before the disk filled up|while full, (other thread, )?line \d+|)"
            R"(after the disk was freed))");
        while (std::getline(lines, line)) {
            if (!std::regex_match(line, whole)) {
                std::fprintf(stderr, "not a whole line: %s\n", line.c_str());
                return 3;
            }
        }
        if (!content.starts_with('[') || !content.ends_with("] after the disk was freed\n")) {
            std::fprintf(stderr, "log file: %s\n", content.c_str());
            return 4;
        }
        return 0;
    });
    if (code == kNoNamespace) {
        GTEST_SKIP() << "needs root for a private mount namespace";
    }
    EXPECT_EQ(code, 0);
}

TEST(LogFileRule, AReaderOfStandardOutputThatWentAwayCostsNothingElse) {
    test::TempDir dir;
    const int code = run_in_child([&] {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) {
            return 2;
        }
        ::close(pipe_fds[0]);
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        if (!start_logging(dir.path(), "t.log")) {
            return 3;
        }
        info(kAppTarget, "nobody reads this on standard output");
        return whole_file(dir / "t.log").ends_with("] nobody reads this on standard output\n") ? 0
                                                                                               : 4;
    });
    EXPECT_EQ(code, 0);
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
