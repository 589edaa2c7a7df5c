// Real restarts: a stand-in agent (update_agent.cpp) finds an update on the fake
// cloud, installs it over its own executable and execs it, and the watchdog
// decides from what really happens next.
#include <elf.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "fake_cloud/fake_cloud.h"
#include "signing.h"
#include "support/temp_dir.h"
#include "update/install.h"
#include "update/restart.h"
#include "update/version_record.h"

extern char** environ;

namespace tarvio::update {
namespace {

namespace fs = std::filesystem;
using tarvio::test::FakeCloud;
using tarvio::test::Repeat;

constexpr const char* kManifestPath = "/tarvio-download/latest.json";
constexpr const char* kPackagePath = "/tarvio-download/tarvio-printer-1.0.10";

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// /bin/true asking for a program loader that does not exist: a program for this
// machine by its header, but the kernel refuses to start it.
std::string program_with_missing_loader() {
    std::string program = test::read_file("/bin/true");
    Elf64_Ehdr header;
    std::memcpy(&header, program.data(), sizeof header);
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, program.data() + header.e_phoff + i * header.e_phentsize, sizeof ph);
        if (ph.p_type == PT_INTERP) {
            program[ph.p_offset + 1] = 'X';  // "/Xib64/ld-linux-x86-64.so.2"
            return program;
        }
    }
    ADD_FAILURE() << "/bin/true names no program loader";
    return program;
}

class RealRestart : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = FakeCloud::start();
        ASSERT_TRUE(started) << started.error().display();
        cloud = std::move(*started);
        fs::create_directories(dir / "bin");
        fs::create_directories(settings);
        fs::copy_file(UPDATE_AGENT, agent);
        write_file(settings / "origin", cloud->origin());
        write_file(settings / "ca.pem", cloud->ca_pem());
        write_file(settings / "pubkey", key.public_key());
        write_file(settings / "version", "1.0.9");
        write_file(settings / "start-timeout-ms", "500");
    }

    void TearDown() override {
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);  // a restart loop never ends by itself
            ::waitpid(pid, nullptr, 0);
        }
    }

    // A 1.0.10 release, signed as such, whose package is `package`.
    void serve(const std::string& package) {
        package_size = package.size();
        const std::string signature =
            key.sign({package.begin(), package.end()}, test::SignatureForm::Prehashed,
                     "tarvio-printer 1.0.10 linux-x86_64");
        cloud->respond("GET", kManifestPath,
                       {.body = R"({"version": "1.0.10", "platforms": {"linux-x86_64": {"url": ")" +
                                cloud->origin() + kPackagePath + R"(", "signature": ")" +
                                signature + R"("}}})"},
                       Repeat::Yes);
        cloud->respond("GET", kPackagePath,
                       {.headers = {{"Content-Type", "application/octet-stream"}}, .body = package},
                       Repeat::Yes);
    }

    void start_agent() {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string output = (settings / "output").string();
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
        std::string program = agent.string(), folder = settings.filename().string();
        char* argv[] = {program.data(), folder.data(), nullptr};
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    // The agent's output (its log lines on standard output, which every start
    // appends to) once its last line is `last`, or as it is after the time-out.
    std::vector<std::string> log_ending_with(const std::string& last) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::vector<std::string> messages;
        while (std::chrono::steady_clock::now() < deadline) {
            messages.clear();
            for (const auto& line : lines_of(test::read_file(settings / "output"))) {
                const auto text = line.find("] ", line.find("[main"));
                if (text != std::string::npos &&
                    !line.ends_with(" from Some(" + std::to_string(package_size) + ")")) {
                    messages.push_back(line.substr(text + 2));
                }
            }
            if (!messages.empty() && messages.back() == last) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return messages;
    }

    std::size_t downloads() const {
        const auto requests = cloud->requests();
        return static_cast<std::size_t>(
            std::count_if(requests.begin(), requests.end(),
                          [](const auto& r) { return r.path == kPackagePath; }));
    }

    std::unique_ptr<FakeCloud> cloud;
    test::SigningKey key;
    tarvio::test::TempDir dir;
    fs::path agent = dir / "bin" / "update_agent";
    // Passed to the agent as "600", relative to its working folder `dir`: a
    // number, so that /bin/sleep run with the agent's arguments sleeps.
    fs::path settings = dir / "600";
    pid_t pid = -1;
    std::size_t package_size = 0;  // its progress lines are left out of the output
};

constexpr const char* kRefusal =
    "updater failed: AlreadyInstalled(1.0.10 was installed before, but 1.0.9 runs: it is not "
    "installed twice in a row)";

TEST_F(RealRestart, ANewExecutableThatDoesNotRunIsPutBackAndThePreviousOneGoesOn) {
    const std::string previous = test::read_file(agent);
    struct Case {
        const char* name;
        std::string package;
    } cases[] = {
        // Signed as 1.0.10, but the agent still says 1.0.9 once it runs: a release
        // that is not the version it was signed as. It must not install itself at
        // every start.
        {"a build of the running version", previous},
        // Dies at once without reporting: the watchdog restores and restarts.
        {"a program that ends before it reports", test::read_file("/bin/false")},
        // Runs on without reporting (given the agent's arguments, sleeps 600 s):
        // the watchdog ends it after the time-out.
        {"a program that never reports", test::read_file("/bin/sleep")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(settings / "output");
        fs::remove(installed_version_path(agent));
        cloud->reset();
        serve(c.package);
        start_agent();

        const auto messages = log_ending_with(kRefusal);
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "agent 1.0.9 started"), 2)
            << ::testing::PrintToString(messages);
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), kRefusal) << ::testing::PrintToString(messages);
        EXPECT_EQ(downloads(), 1u);
        EXPECT_TRUE(test::read_file(agent) == previous) << "the previous executable is back";
        EXPECT_FALSE(fs::exists(previous_executable_path(agent)));
        TearDown();
    }
}

TEST_F(RealRestart, AnExecThatFailsPutsThePreviousExecutableBackAndGoesOn) {
    const std::string previous = test::read_file(agent);
    serve(program_with_missing_loader());
    start_agent();

    const std::string failure =
        "updater failed: Restart(the previous executable was put back: "
        "starting " +
        agent.string() + ": No such file or directory)";
    const auto messages = log_ending_with(failure);
    EXPECT_THAT(messages, ::testing::ElementsAre("agent 1.0.9 started", "checking for updates...",
                                                 "download finished", "update installed", failure));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the agent went on to its end";
    EXPECT_TRUE(test::read_file(agent) == previous) << "the previous executable is back";
    EXPECT_FALSE(fs::exists(previous_executable_path(agent)));
    EXPECT_EQ(downloads(), 1u);
}

#ifdef TARVIO_PRINTER_EXE
// The product reports before anything else, even when its start then fails
// (here: no home, no display), so a good release is never taken back.
TEST(ProductStart, ReportsToTheWatchdogFirstThing) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ASSERT_EQ(::fcntl(ends[1], F_SETFD, 0), 0);
    std::string variable = std::string(kStartedFdVariable) + "=" + std::to_string(ends[1]);
    std::string program = TARVIO_PRINTER_EXE;
    char* argv[] = {program.data(), nullptr};
    char* envp[] = {variable.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);

    pollfd report{ends[0], POLLIN, 0};
    ASSERT_EQ(::poll(&report, 1, 10000), 1);
    char byte = 0;
    EXPECT_EQ(::read(ends[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'S');
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 101) << "the start failed after that";
    ::close(ends[0]);
}
#endif

}  // namespace
}  // namespace tarvio::update
