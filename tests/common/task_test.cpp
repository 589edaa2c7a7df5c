#include "common/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvio {
namespace {

TEST(Runtime, TasksCarryTheRuntimeNameAndTheirOwnLabelOnly) {
    Runtime rt;
    std::mutex m;
    std::string outer_label, inner_label, thread;
    rt.spawn(
        [&] {
            {
                std::lock_guard lock(m);
                outer_label = worker_label() ? worker_label() : "none";
                thread = thread_name();
            }
            // A task spawned by a worker does not inherit its label.
            rt.spawn([&] {
                std::lock_guard lock(m);
                inner_label = worker_label() ? worker_label() : "none";
            });
        },
        "dlq-worker");
    ASSERT_TRUE(rt.wait_idle());
    EXPECT_EQ(outer_label, "dlq-worker");
    EXPECT_EQ(inner_label, "none");
    EXPECT_EQ(thread, kRuntimeThreadName);
}

TEST(Runtime, UnnamedThreadShowsQuestionMark) {
    std::string name;
    std::thread([&] { name = thread_name(); }).join();
    EXPECT_EQ(name, "?");
}

TEST(FairMutex, WaitersGetTheLockInTheOrderTheyAsked) {
    FairMutex mutex;
    mutex.lock();
    std::vector<int> order;
    std::vector<std::thread> threads;
    std::atomic<int> queued{0};
    for (int i = 0; i < 4; ++i) {
        // Start each waiter only once the previous one has taken its ticket.
        threads.emplace_back([&, i] {
            queued = i + 1;
            mutex.lock();
            order.push_back(i);
            mutex.unlock();
        });
        while (queued != i + 1) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    mutex.unlock();
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace tarvio
