// The single-instance guard on POSIX: a lock file beside agent.db and a Unix
// socket. flock() locks belong to open files, so two guards in one process stand
// for two processes.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "desktop/posix/test_env.h"
#include "desktop/single_instance.h"
#include "support/temp_dir.h"

namespace tarvio::desktop {
namespace {
namespace fs = std::filesystem;
using Role = SingleInstance::Role;
using namespace std::chrono_literals;

// The role of a start; a failed start is a test failure that shows its error.
std::optional<Role> role(Expected<Role> started) {
    if (!started) {
        ADD_FAILURE() << started.error().display();
        return std::nullopt;
    }
    return *started;
}

// Data in {tmp}/share/{id}, the runtime folder when one is given.
Env env_in(const test::TempDir& tmp, std::optional<fs::path> runtime = std::nullopt) {
    std::map<std::string, std::string> vars{{"XDG_DATA_HOME", (tmp / "share").string()}};
    if (runtime) {
        vars["XDG_RUNTIME_DIR"] = runtime->string();
    }
    return env_of(vars);
}

// Keeps what a first instance receives.
struct Received {
    std::vector<Handover> handovers;
    SingleInstance::Receiver receiver() {
        return [this](const Handover& h) { handovers.push_back(h); };
    }
};

TEST(SingleInstance, SecondStartHandsOverToTheFirst) {
    test::TempDir tmp;
    Received received;
    SingleInstance first;
    ASSERT_EQ(role(first.start(env_in(tmp), "id", "unused", received.receiver())), Role::First);
    ASSERT_GE(first.wait_fd(), 0);
    EXPECT_TRUE(fs::is_socket(tmp / "share/id/id.sock"));
    {
        SingleInstance second;
        EXPECT_EQ(role(second.start(env_in(tmp), "id", "/work|/usr/bin/t|--flag", {})),
                  Role::HandedOver);
        EXPECT_EQ(second.wait_fd(), -1);
    }
    ASSERT_TRUE(first.receive());
    ASSERT_EQ(received.handovers.size(), 1u);
    EXPECT_EQ(received.handovers[0], (Handover{"/work", {"/usr/bin/t", "--flag"}}));
    EXPECT_FALSE(first.receive());  // nothing else waiting
    EXPECT_EQ(received.handovers.size(), 1u);
}

// A first instance whose window has closed finishes its last jobs before its
// process ends. A start meanwhile neither hands over (there is no window to raise)
// nor gives up: it waits, and runs once the first has ended.
TEST(SingleInstance, StartWhileTheFirstIsEndingWaitsAndThenRuns) {
    test::TempDir tmp;
    auto first = std::make_unique<SingleInstance>();
    ASSERT_EQ(role(first->start(env_in(tmp), "id", "unused", {})), Role::First);
    first->mark_ending();
    EXPECT_EQ(first->wait_fd(), -1);

    // Still ending when the wait runs out: it stays out.
    {
        SingleInstance early;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(role(early.start(env_in(tmp), "id", "m", {}, 0ms, 300ms)), Role::Unreachable);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);  // less one retry pause
    }

    std::atomic<bool> first_gone{false};
    std::optional<Role> second_role;
    bool saw_first_gone = false;
    SingleInstance second;
    std::thread starting([&] {
        second_role = role(second.start(env_in(tmp), "id", "m", {}, 0ms, 20s));
        saw_first_gone = first_gone;
    });
    std::this_thread::sleep_for(200ms);  // the second start is waiting by now
    first_gone = true;
    first.reset();
    starting.join();
    EXPECT_EQ(second_role, Role::First);
    EXPECT_TRUE(saw_first_gone) << "ran beside the ending instance";
    EXPECT_GE(second.wait_fd(), 0);
}

// The lock guards the data folder whatever the environment says: a start with a
// runtime folder and one without it (su, sudo -u, ssh), or with one whose socket
// path is too long for sun_path or cannot be bound, find each other.
TEST(SingleInstance, StartsWithDifferentSocketPlacesShareOneLock) {
    test::TempDir tmp;
    const fs::path data = tmp / "share/id";
    const fs::path run = tmp / "run";
    const fs::path long_run = tmp / std::string(120, 'r');
    fs::create_directories(run);
    fs::create_directories(long_run);
    struct Case {
        const char* name;
        std::optional<fs::path> first_runtime, second_runtime;
        fs::path first_socket;
    };
    const Case cases[] = {
        {"runtime folder, then none", run, std::nullopt, run / "id.sock"},
        {"none, then a runtime folder", std::nullopt, run, data / "id.sock"},
        {"runtime folder too long for sun_path", long_run, std::nullopt, long_run / "id.sock"},
        {"runtime folder missing", tmp / "missing", run, data / "id.sock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Received received;
        SingleInstance first;
        ASSERT_EQ(role(first.start(env_in(tmp, c.first_runtime), "id", "", received.receiver())),
                  Role::First);
        EXPECT_TRUE(fs::is_socket(c.first_socket));
        ASSERT_GE(first.wait_fd(), 0);
        SingleInstance second;
        EXPECT_EQ(role(second.start(env_in(tmp, c.second_runtime), "id", "/c|x", {})),
                  Role::HandedOver);
        ASSERT_TRUE(first.receive());
        ASSERT_EQ(received.handovers.size(), 1u);
        EXPECT_EQ(received.handovers[0], (Handover{"/c", {"x"}}));
    }
}

TEST(SingleInstance, AHolderWithoutASocketStillKeepsLaterStartsOut) {
    test::TempDir tmp;
    // Every place refuses the socket: the runtime folder is a file, and the
    // socket's name is too long for sun_path even when reached through its
    // folder. The holder runs without a hand-over.
    std::ofstream(tmp / "file") << "not a folder";
    const std::string id(110, 'i');
    SingleInstance first;
    ASSERT_EQ(role(first.start(env_in(tmp, tmp / "file"), id, "", {})), Role::First);
    EXPECT_EQ(first.wait_fd(), -1);
    EXPECT_FALSE(fs::exists(tmp / "share" / id / (id + ".sock")));
    SingleInstance second;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(role(second.start(env_in(tmp), id, "/|x", {})), Role::Unreachable);
    // The record says there is no socket: no need to wait for one.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(second.wait_fd(), -1);
}

TEST(SingleInstance, LockWithoutListenerEndsTheLaterStartAfterAShortWait) {
    test::TempDir tmp;
    // Someone holds the lock but nobody listens where it says (a first instance
    // that hangs, or whose socket was removed).
    SingleInstance first;
    ASSERT_EQ(role(first.start(env_in(tmp), "id", "", {})), Role::First);
    fs::remove(tmp / "share/id/id.sock");
    SingleInstance second;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(role(second.start(env_in(tmp), "id", "/|x", {}, 300ms)), Role::Unreachable);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    EXPECT_EQ(second.wait_fd(), -1);
}

TEST(SingleInstance, AStartThatWaitsTakesOverWhenTheHolderEnds) {
    test::TempDir tmp;
    auto first = std::make_unique<SingleInstance>();
    ASSERT_EQ(role(first->start(env_in(tmp), "id", "", {})), Role::First);
    fs::remove(tmp / "share/id/id.sock");
    std::thread ending([&] {
        std::this_thread::sleep_for(100ms);
        first.reset();
    });
    SingleInstance second;
    EXPECT_EQ(role(second.start(env_in(tmp), "id", "/|x", {}, 5s)), Role::First);
    ending.join();
    EXPECT_GE(second.wait_fd(), 0);
}

TEST(SingleInstance, TheLockIsFreedWithItsHolder) {
    test::TempDir tmp;
    {
        SingleInstance first;
        ASSERT_EQ(role(first.start(env_in(tmp), "id", "", {})), Role::First);
    }
    // A socket file and a record left behind do not fool the next start.
    SingleInstance next;
    EXPECT_EQ(role(next.start(env_in(tmp), "id", "", {})), Role::First);
}

TEST(SingleInstance, ALockFileThatCannotBeOpenedIsAnError) {
    test::TempDir tmp;
    const fs::path data = tmp / "share/id";
    fs::create_directories(data);
    fs::create_symlink(tmp / "elsewhere", data / "id.lock");
    SingleInstance guard;
    const auto role = guard.start(env_in(tmp), "id", "", {});
    ASSERT_FALSE(role);
    EXPECT_EQ(role.error().display(),
              "opening " + (data / "id.lock").string() + ": Too many levels of symbolic links");
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
}

// Without a data folder no store can open either: the start runs unguarded, and
// the store's step reports the missing folder.
TEST(SingleInstance, NoDataFolderRunsWithoutAGuard) {
    test::TempDir tmp;
    std::ofstream(tmp / "share") << "a file where the folder would be";
    for (const Env& env : {env_of({}), env_in(tmp)}) {
        SingleInstance guard;
        EXPECT_EQ(role(guard.start(env, "id", "", {})), Role::First);
        EXPECT_EQ(guard.wait_fd(), -1);
    }
}

}  // namespace
}  // namespace tarvio::desktop
