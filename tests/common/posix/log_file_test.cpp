// The log file's POSIX side: modes past the umask, what may be planted at its
// name, a disk that fills up, and a reader of standard output that goes away.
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

#include "common/log.h"
#include "support/posix/file_modes.h"
#include "support/temp_dir.h"

namespace tarvio::log {
namespace {

// With the umask at 0, any mode the code did not ask for would show. The folders must still be
// 0700 and the file 0600. The umask is restored right after the call, so later tests are
// unaffected.
TEST(LogFileRule, CreatesPrivateFoldersAndFileWhateverTheUmask) {
    test::TempDir dir;
    auto logs = dir / "a" / "b" / "logs";
    const mode_t old = ::umask(0);
    const auto started = start_logging(logs, "Tarvio Printer.log");
    ::umask(old);
    ASSERT_TRUE(started) << started.error().display();
    for (const auto& folder : {dir / "a", dir / "a" / "b", logs}) {
        EXPECT_EQ(test::mode_of(folder), 0700u) << folder;
    }
    EXPECT_EQ(test::mode_of(logs / "Tarvio Printer.log"), 0600u);
}

// Something is planted at the log file's name. Starting must fail with the exact reason, the
// victim must keep its contents, and the target of a dangling link must never be created.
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
             // The link points at victim.new, which does not exist. Following it would create that
             // file, which the check below looks for.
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
        // Logging after a failed start must still not write through whatever was planted.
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
    // Flushing before fork keeps the child from writing the parent's pending stdio output a second
    // time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Standard output goes to /dev/null, so the child's console lines never mix with the test
        // runner's output.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        // _Exit skips atexit handlers and static destructors, so the child does not run the copied
        // test framework's teardown or flush copied buffers.
        std::_Exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that exits returns its code; a signal gives a negative result, for example -9 after
    // SIGKILL.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::string whole_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Differs from every other result the child can return (0, 2, 3, 4), so the parent can tell
// "cannot set up" from a failure.
constexpr int kNoNamespace = 77;

// The log folder on a 64 KiB tmpfs in a private mount namespace, filled up
// while the program logs from two threads and then freed.
TEST(LogFileRule, AFullDiskCostsLinesNeverTheProcessAndTheFileResumes) {
    test::TempDir dir;
    const auto logs = dir / "logs";
    std::filesystem::create_directories(logs);
    const int code = run_in_child([&] {
        // Three steps: a new mount namespace; making / recursively private so the mount does not
        // reach the host; then a 64 KiB tmpfs over the log folder. Failing any of them (usually
        // for lack of privilege) leads to a skip.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", logs.c_str(), "tmpfs", 0, "size=64k") != 0) {
            return kNoNamespace;
        }
        // Logging starts after the mount, so the log file lives on the small tmpfs.
        if (!start_logging(logs, "t.log")) {
            return 2;
        }
        info(kAppTarget, "before the disk filled up");
        const int fill = ::open((logs / "fill").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'x');
        // Writes 4096-byte blocks until write returns 0 or -1, leaving the filesystem full.
        while (::write(fill, block.data(), block.size()) > 0) {
        }
        ::close(fill);
        // A second thread logs while the disk is full, so two threads hit failed writes at the
        // same time.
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
        // Logged after the filler is removed; this line must land whole, which shows the file
        // resumes.
        info(kAppTarget, "after the disk was freed");

        const std::string content = whole_file(logs / "t.log");
        std::istringstream lines(content);
        std::string line;
        // Lines lost while the disk was full are allowed, but every line that remains must be one
        // of the known lines in full, never a partial one.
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
        // Return codes 3 and 4 tell which check failed; the file's content goes to stderr for
        // diagnosis.
        if (!content.starts_with('[') || !content.ends_with("] after the disk was freed\n")) {
            std::fprintf(stderr, "log file: %s\n", content.c_str());
            return 4;
        }
        return 0;
    });
    if (code == kNoNamespace) {
        // Reached only when the child returned kNoNamespace.
        GTEST_SKIP() << "needs root for a private mount namespace";
    }
    EXPECT_EQ(code, 0);
}

// The read end of the pipe is closed before it becomes standard output, so writing there fails
// with EPIPE or raises SIGPIPE. The child must still return 0, and a death by signal would show as
// a negative code.
TEST(LogFileRule, AReaderOfStandardOutputThatWentAwayCostsNothingElse) {
    test::TempDir dir;
    const int code = run_in_child([&] {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) {
            return 2;
        }
        ::close(pipe_fds[0]);
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        // The temporary folder itself serves as the log folder.
        if (!start_logging(dir.path(), "t.log")) {
            return 3;
        }
        info(kAppTarget, "nobody reads this on standard output");
        return whole_file(dir / "t.log").ends_with("] nobody reads this on standard output\n") ? 0
                                                                                               : 4;
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tarvio::log
