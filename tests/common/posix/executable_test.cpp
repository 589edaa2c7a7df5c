// The running program's file as /proc shows it for a real process, also after the
// file was replaced under it (an update or a reinstall renames a new file over it)
// or removed.
#include "common/executable.h"
#include "common/posix/executable.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <functional>

#include "support/temp_dir.h"

namespace tarvio {
namespace {
namespace fs = std::filesystem;

// A copy of sleep(1) running from `program` until the object goes.
class Running {
public:
    explicit Running(const fs::path& program) {
        char arg0[] = "sleep";
        char arg1[] = "60";
        char* argv[] = {arg0, arg1, nullptr};
        // posix_spawn returns once the child has executed the file.
        if (::posix_spawn(&m_pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
            m_pid = -1;
        }
    }
    ~Running() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    fs::path exe_link() const { return "/proc/" + std::to_string(m_pid) + "/exe"; }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

struct Case {
    const char* name;
    const char* file;                                   // the program's name in the folder
    std::function<void(const fs::path& program)> then;  // done while it runs
    const char* error = nullptr;                        // else: the program's own path
};

TEST(CurrentExecutable, NamesTheFileToStartAgain) {
    const Case cases[] = {
        {"in place", "tarvio-printer", [](const fs::path&) {}},
        {"replaced by a rename", "tarvio-printer",
         [](const fs::path& program) {
             fs::copy_file(program, program.string() + ".new");
             fs::rename(program.string() + ".new", program);
         }},
        {"removed", "tarvio-printer", [](const fs::path& program) { fs::remove(program); },
         "finding the running executable: its file {} was removed"},
        {"a name that ends in \" (deleted)\"", "tarvio-printer (deleted)", [](const fs::path&) {}},
        {"a name that ends in \" (deleted)\", replaced", "tarvio-printer (deleted)",
         [](const fs::path& program) {
             fs::copy_file(program, program.string() + ".new");
             fs::rename(program.string() + ".new", program);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir tmp;
        const fs::path program = tmp / c.file;
        fs::copy_file("/bin/sleep", program);
        Running running(program);
        ASSERT_GT(running.pid(), 0);
        c.then(program);

        const auto found = executable_behind(running.exe_link());
        if (c.error) {
            ASSERT_FALSE(found);
            std::string expected = c.error;
            expected.replace(expected.find("{}"), 2, program.string());
            EXPECT_EQ(found.error().display(), expected);
        } else {
            ASSERT_TRUE(found) << found.error().display();
            EXPECT_EQ(*found, program);
        }
    }
}

TEST(CurrentExecutable, IsThisProcesssFile) {
    const auto exe = current_executable();
    ASSERT_TRUE(exe) << exe.error().display();
    EXPECT_EQ(*exe, fs::read_symlink("/proc/self/exe"));
}

TEST(CurrentExecutable, AProcessThatIsGoneIsAnError) {
    const auto found = executable_behind("/proc/0/exe");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().outermost(), "finding the running executable");
}

}  // namespace
}  // namespace tarvio
