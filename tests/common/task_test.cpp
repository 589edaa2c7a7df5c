/*
 * Tests the task runtime: spawn takes a label, submit does not, running() counts tasks not yet
 * finished, and wait_idle waits for all of them. Also covers thread names, the first-come order of
 * FairMutex, and a Gate that stays open once opened.
 */
#include "common/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/threads.h"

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
                // worker_label is nullptr outside a labelled task. The mutex guards strings
                // written from runtime threads.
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
    // wait_idle also covers the inner task spawned while the outer one ran.
    ASSERT_TRUE(rt.wait_idle());
    EXPECT_EQ(outer_label, "dlq-worker");
    EXPECT_EQ(inner_label, "none");
    EXPECT_EQ(thread, kRuntimeThreadName);
}

TEST(Runtime, ABurstOfShortTasksRunsOnABoundedPoolInOrder) {
    // Counted before the runtime exists, so the check below bounds the threads it adds to three.
    const int before = test::thread_count();
    Runtime rt(3);
    std::mutex m;
    std::vector<int> order;
    std::set<std::thread::id> threads;
    std::atomic<int> now{0}, most{0};
    std::atomic<bool> release{false};
    for (int i = 0; i < 3000; ++i) {
        // Every task spins until `release`, so at most three can run at once and the rest wait in
        // the queue.
        rt.submit([&, i] {
            {
                std::lock_guard lock(m);
                // `most` records the peak number running together; it must never exceed the pool's
                // three threads.
                most = std::max(most.load(), ++now);
            }
            while (!release) {
                std::this_thread::yield();
            }
            {
                std::lock_guard lock(m);
                order.push_back(i);
                threads.insert(std::this_thread::get_id());
                // Tasks from submit carry no label, unlike spawn.
                EXPECT_EQ(worker_label(), nullptr);
                EXPECT_STREQ(thread_name(), kRuntimeThreadName);
            }
            --now;
        });
    }
    EXPECT_LE(test::thread_count(), before + 3);
    // Queued tasks count as running too: 3000 before any has finished.
    EXPECT_EQ(rt.running(), 3000u);
    release = true;
    ASSERT_TRUE(rt.wait_idle());
    EXPECT_EQ(order.size(), 3000u);
    EXPECT_LE(threads.size(), 3u);
    EXPECT_LE(most, 3);
    // A single thread takes the tasks in the order they came.
    Runtime one(1);
    std::vector<int> sequence;
    for (int i = 0; i < 100; ++i) {
        // With one thread the tasks never overlap, so `sequence` needs no lock and must come out
        // in FIFO order.
        one.submit([&, i] { sequence.push_back(i); });
    }
    ASSERT_TRUE(one.wait_idle());
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(sequence[i], i);
    }
}

// Workers and the update check run for the life of the process: more of them than
// the pool has threads must not keep a short task from running.
TEST(Runtime, LongRunningTasksNeverHoldThePoolsPlaces) {
    // Four spawned tasks that loop until `stop`, on a pool of only two threads. All four must be
    // running at once, and 50 short submitted tasks must still finish.
    Runtime rt(2);
    std::atomic<bool> stop{false};
    std::atomic<int> long_running{0};
    for (const char* label : {"cloud-worker", "dlq-worker", "error-worker", "update"}) {
        rt.spawn(
            [&] {
                ++long_running;
                while (!stop) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            },
            label);
    }
    // Polls for up to 10 seconds and reports whether the value reached `wanted`.
    const auto wait_for = [](const std::atomic<int>& value, int wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (value < wanted && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return value == wanted;
    };
    ASSERT_TRUE(wait_for(long_running, 4));
    std::atomic<int> done{0};
    for (int i = 0; i < 50; ++i) {
        rt.submit([&] { ++done; });
    }
    EXPECT_TRUE(wait_for(done, 50));
    // The last short task counts as running until it has returned, a moment after
    // its increment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rt.running() != 4u && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(rt.running(), 4u);
    // The long tasks only return after `stop`, so it is set before wait_idle.
    stop = true;
    ASSERT_TRUE(rt.wait_idle());
}

TEST(Runtime, UnnamedThreadShowsQuestionMark) {
    std::string name;
    std::thread([&] { name = thread_name(); }).join();
    // A thread the runtime did not make and nobody named shows "?".
    EXPECT_EQ(name, "?");
}

TEST(FairMutex, WaitersGetTheLockInTheOrderTheyAsked) {
    // The main thread holds the lock, so every waiter queues behind it.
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
            // Written under the FairMutex itself, which is the only guard on `order`.
            order.push_back(i);
            mutex.unlock();
        });
        while (queued != i + 1) {
            std::this_thread::yield();
        }
        // The pause gives thread i time to reach lock() after setting `queued`, so the tickets are
        // taken in order 0..3.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    mutex.unlock();
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Gate, WaitersGoOnOnceItOpensAndItStaysOpen) {
    using namespace std::chrono_literals;
    Gate gate;
    // A closed gate: waiting times out after 20 ms and returns false.
    EXPECT_FALSE(gate.wait_open(20ms));
    std::atomic<bool> opened_for_waiter{false};
    std::thread waiter([&] { opened_for_waiter = gate.wait_open(60s); });
    gate.open();
    waiter.join();
    EXPECT_TRUE(opened_for_waiter);
    // Once opened, the gate stays open: even a zero timeout returns true.
    EXPECT_TRUE(gate.wait_open(0ms));
}

}  // namespace
}  // namespace tarvio
