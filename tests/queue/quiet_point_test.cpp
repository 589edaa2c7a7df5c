// The quiet point: the process waits for the work in hand, and no new work begins
// once it is closed.
#include "queue/quiet_point.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/log.h"

namespace tarvio::queue {
namespace {

using namespace std::chrono_literals;

TEST(QuietPoint, WaitsForTheWorkInHandAndLetsNoNewWorkBegin) {
    QuietPoint point;
    std::promise<void> finish;
    std::promise<void> holding;
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        {
            const QuietPoint::Work work = point.begin_work();
            holding.set_value();
            finish.get_future().wait();
            finished = true;
        }
    });
    holding.get_future().wait();
    log::Capture capture;

    std::atomic<bool> second_began{false};
    std::thread ender([&] {
        EXPECT_TRUE(end_quietly(point, "The window was closed", 20s));
        EXPECT_TRUE(finished) << "ended before the work in hand was done";
    });
    // The point is closed once the wait is logged; work that comes now waits.
    while (!capture.contains(
        "The window was closed: waiting up to 20 s for 1 job(s) in hand to finish printing and be "
        "recorded")) {
        std::this_thread::yield();
    }
    std::thread late([&] {
        const QuietPoint::Work work = point.begin_work();
        second_began = true;
    });
    finish.set_value();
    ender.join();
    worker.join();
    EXPECT_FALSE(second_began) << "work began after the point was closed";
    EXPECT_EQ(point.in_hand(), 0u);
    EXPECT_THAT(capture.messages().back(),
                ::testing::StartsWith("The window was closed: the jobs in hand are done after "));

    // An update that could not start: work goes on.
    point.reopen();
    late.join();
    EXPECT_TRUE(second_began);
}

TEST(QuietPoint, EndsAnywayOnceTheBoundHasPassed) {
    QuietPoint point;
    const QuietPoint::Work stuck = point.begin_work();
    log::Capture capture;
    EXPECT_FALSE(end_quietly(point, "An update starts", 50ms));
    EXPECT_THAT(capture.messages().back(),
                ::testing::StartsWith("An update starts: 1 job(s) still in hand after 0 s"));
}

TEST(QuietPoint, NothingInHandEndsAtOnceWithoutALine) {
    QuietPoint point;
    log::Capture capture;
    EXPECT_TRUE(end_quietly(point, "The window was closed", 20s));
    EXPECT_TRUE(capture.messages().empty());
}

}  // namespace
}  // namespace tarvio::queue
