/*
 * Tests WorkerFlags, which admits one running task at a time. start gives a TaskStart with a fresh
 * stop flag only while nothing runs; stop raises the current task's flag and clears running.
 * finish clears running only when it is given the current task's flag. Turns line the tasks up, so
 * a task's turn comes only after every earlier TaskStart has been destroyed. Waiter watches a turn
 * from a detached thread, so each check has a real-time limit.
 */
#include "workers/worker_flags.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace tarvio::workers {
namespace {

TEST(WorkerFlags, StartSetsRunningAndGivesAClearStopFlag) {
    WorkerFlags flags;
    EXPECT_FALSE(flags.running());
    auto task = flags.start();
    ASSERT_TRUE(task);
    EXPECT_FALSE(task->stop->load());
    EXPECT_TRUE(flags.running());
    // The refusal is an empty optional.
    EXPECT_FALSE(flags.start()) << "a second start while running is refused";
}

TEST(WorkerFlags, StopRaisesTheCurrentTasksFlagAndALaterStartCannotClearIt) {
    WorkerFlags flags;
    StopFlag first = flags.start()->stop;
    flags.stop();
    EXPECT_TRUE(first->load());
    EXPECT_FALSE(flags.running());

    StopFlag second = flags.start()->stop;
    // The second start makes a new flag rather than clearing the old one, so first stays raised
    // and differs from second.
    EXPECT_TRUE(first->load()) << "the stopped task still ends at its next look";
    EXPECT_FALSE(second->load());
    EXPECT_NE(first, second);
}

TEST(WorkerFlags, StopWhileNothingRunsOnlyClearsTheRunningFlag) {
    WorkerFlags flags;
    // Stopping with no task raises nothing, so the next start still gets a clear flag.
    flags.stop();
    EXPECT_FALSE(flags.running());
    auto task = flags.start();
    ASSERT_TRUE(task);
    EXPECT_FALSE(task->stop->load());
}

TEST(WorkerFlags, FinishClearsTheRunningFlagOnlyForItsOwnTask) {
    WorkerFlags flags;
    StopFlag old_task = flags.start()->stop;
    flags.stop();
    StopFlag new_task = flags.start()->stop;

    // old_task is no longer the current flag, so finish returns false and leaves running set.
    EXPECT_FALSE(flags.finish(old_task)) << "a stopped task must not clear its successor's flag";
    EXPECT_TRUE(flags.running());
    EXPECT_FALSE(new_task->load());

    EXPECT_TRUE(flags.finish(new_task));
    // finish also raises the flag of the task it ends.
    EXPECT_TRUE(new_task->load());
    EXPECT_FALSE(flags.running());
}

TEST(WorkerFlags, OfManyConcurrentStartsExactlyOneIsAccepted) {
    // Fifty rounds of eight threads give any race between checking and setting the running state
    // many chances to show.
    for (int round = 0; round < 50; ++round) {
        WorkerFlags flags;
        std::atomic<int> accepted{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                if (flags.start()) {
                    ++accepted;
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(accepted.load(), 1);
    }
}

// Waits for a turn on a thread of its own, as a task does before its first round.
// The thread holds a copy of the turn until it arrives, like the task it stands for.
class Waiter {
public:
    explicit Waiter(const Turn& turn) : m_arrived(std::make_shared<std::atomic<bool>>(false)) {
        // The lambda holds its own copy of turn until wait returns; the thread is detached, so a
        // turn that never comes makes the test fail rather than hang on a join.
        std::thread([turn, arrived = m_arrived] {
            turn.wait();
            *arrived = true;
        }).detach();
    }
    // Whether the turn has come within `timeout` of real time.
    bool arrives_within(std::chrono::milliseconds timeout) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        // Polls every millisecond until the flag is set or the real-time limit passes.
        while (!*m_arrived && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return *m_arrived;
    }

private:
    std::shared_ptr<std::atomic<bool>> m_arrived;
};

using namespace std::chrono_literals;

TEST(WorkerFlags, ATaskTakesItsTurnOnlyAfterEveryEarlierTaskHasEnded) {
    WorkerFlags flags;
    std::optional<TaskStart> first = flags.start();
    // The temporary Waiter's thread lets go of its copy of first's turn once it arrives, so only
    // first keeps that place.
    EXPECT_TRUE(Waiter(first->turn).arrives_within(5s)) << "the first task starts at once";
    flags.stop();
    std::optional<TaskStart> second = flags.start();
    flags.stop();
    std::optional<TaskStart> third = flags.start();

    const Waiter second_waits(second->turn);
    const Waiter third_waits(third->turn);
    EXPECT_FALSE(second->turn.has_come()) << "the stopped first task has not ended";
    // Destroying the TaskStart, which holds the last copy of its turn, is what counts as the task
    // ending.
    first.reset();  // the first task ends
    EXPECT_TRUE(second_waits.arrives_within(5s));
    // third still waits behind second, which has not ended yet.
    EXPECT_FALSE(third->turn.has_come());
    second.reset();
    EXPECT_TRUE(third_waits.arrives_within(5s));
}

TEST(WorkerFlags, APlaceGivenUpBeforeItsTurnDoesNotHoldUpTheLine) {
    WorkerFlags flags;
    std::optional<TaskStart> first = flags.start();
    flags.stop();
    std::optional<TaskStart> second = flags.start();
    flags.stop();
    std::optional<TaskStart> third = flags.start();
    // The second place is given up before its turn, so only first stands ahead of third.
    second.reset();  // a task that ended before its turn came
    const Waiter third_waits(third->turn);
    EXPECT_FALSE(third->turn.has_come());
    first.reset();
    EXPECT_TRUE(third_waits.arrives_within(5s));
}

}  // namespace
}  // namespace tarvio::workers
