#include "workers/worker_flags.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tarvio::workers {
namespace {

TEST(WorkerFlags, StartSetsRunningAndGivesAClearStopFlag) {
    WorkerFlags flags;
    EXPECT_FALSE(flags.running());
    auto stop = flags.start();
    ASSERT_TRUE(stop);
    EXPECT_FALSE((*stop)->load());
    EXPECT_TRUE(flags.running());
    EXPECT_FALSE(flags.start()) << "a second start while running is refused";
}

TEST(WorkerFlags, StopRaisesTheCurrentTasksFlagAndALaterStartCannotClearIt) {
    WorkerFlags flags;
    StopFlag first = *flags.start();
    flags.stop();
    EXPECT_TRUE(first->load());
    EXPECT_FALSE(flags.running());

    StopFlag second = *flags.start();
    EXPECT_TRUE(first->load()) << "the stopped task still ends at its next look";
    EXPECT_FALSE(second->load());
    EXPECT_NE(first, second);
}

TEST(WorkerFlags, StopWhileNothingRunsOnlyClearsTheRunningFlag) {
    WorkerFlags flags;
    flags.stop();
    EXPECT_FALSE(flags.running());
    auto stop = flags.start();
    ASSERT_TRUE(stop);
    EXPECT_FALSE((*stop)->load());
}

TEST(WorkerFlags, FinishClearsTheRunningFlagOnlyForItsOwnTask) {
    WorkerFlags flags;
    StopFlag old_task = *flags.start();
    flags.stop();
    StopFlag new_task = *flags.start();

    EXPECT_FALSE(flags.finish(old_task)) << "a stopped task must not clear its successor's flag";
    EXPECT_TRUE(flags.running());
    EXPECT_FALSE(new_task->load());

    EXPECT_TRUE(flags.finish(new_task));
    EXPECT_TRUE(new_task->load());
    EXPECT_FALSE(flags.running());
}

TEST(WorkerFlags, OfManyConcurrentStartsExactlyOneIsAccepted) {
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

}  // namespace
}  // namespace tarvio::workers
