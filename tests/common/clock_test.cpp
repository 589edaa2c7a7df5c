/*
 * Tests ManualClock, whose time moves only when the test moves it. Sleepers on other threads block
 * until the time reaches their deadline, and wait_for_sleepers lets the test wait until a given
 * number are blocked before it advances. In auto-advance mode a sleep moves the time at once and
 * is recorded instead of blocking.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarvio {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleeperWakesOnlyWhenTimeReachesItsDeadline) {
    ManualClock clock;
    std::atomic<bool> woke{false};
    // The time the sleeper saw on waking: 29 s had it woken early.
    std::atomic<ManualClock::Duration> woke_at{ManualClock::Duration::zero()};
    std::thread sleeper([&] {
        clock.sleep_for(30s);
        woke_at = clock.now().time_since_epoch();
        woke = true;
    });
    // Moving time only after the sleeper is counted as asleep makes the 29 s step a real check
    // that it does not wake early.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(29s);
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(1s);
    sleeper.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(woke_at.load(), 30s);
    EXPECT_EQ(clock.now().time_since_epoch(), 30s);
}

TEST(ManualClock, AdvanceToNextDeadlineWakesTheEarliest) {
    ManualClock clock;
    std::thread a([&] { clock.sleep_for(5s); });
    std::thread b([&] { clock.sleep_for(300s); });
    ASSERT_TRUE(clock.wait_for_sleepers(2));
    // Time jumps to the earliest deadline, 5 s, waking only a; b's 300 s deadline needs 295 s
    // more.
    ASSERT_TRUE(clock.advance_to_next_deadline());
    a.join();
    EXPECT_EQ(clock.now().time_since_epoch(), 5s);
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(295s);
    b.join();
    // With no sleeper left there is no deadline to jump to.
    EXPECT_FALSE(clock.advance_to_next_deadline());
}

TEST(ManualClock, AutoAdvanceRecordsPausesWithoutBlocking) {
    ManualClock clock(ManualClock::AutoAdvance::Yes);
    clock.sleep_for(100ms);
    clock.sleep_for(1s);
    // 100 ms + 1 s = 1100 ms, reached without any thread waiting.
    EXPECT_EQ(clock.now().time_since_epoch(), 1100ms);
    EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{100ms, 1s}));
}

}  // namespace
}  // namespace tarvio
