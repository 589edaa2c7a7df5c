/*
 * Checks that a Queue destination is sent as Raw9100 to the queue's name on port 9100, with a
 * warning, and that the failed lookup of that name becomes the job's error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>

#include <optional>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/log.h"
#include "printing/raw_tcp.h"

namespace tarvio::printing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(SendBytes, QueueIsRoutedToPort9100OfTheNamedHost) {
    // In a network namespace of this thread's own, the name cannot reach any
    // resolver: no query leaves the machine.
    log::Capture capture;
    std::optional<Expected<void>> sent;
    bool isolated = false;
    // unshare changes only the calling thread's namespace, so the print runs on a thread of its
    // own. Without the right to unshare, isolated stays false and the test is skipped.
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            return;
        }
        isolated = true;
        ManualClock clock(ManualClock::AutoAdvance::Yes);
        sent = print_raw_job(Queue{"Kitchen"}, "SGVsbG8=", 0, clock);
    }).join();
    if (!isolated) {
        GTEST_SKIP() << "no network namespace";
    }

    ASSERT_FALSE(*sent);
    EXPECT_EQ(sent->error().outermost(), "DNS resolve failed for Kitchen:9100");
    EXPECT_EQ(sent->error().chain().size(), 2u);
    const std::string head = "head=[1B, 40, 48, 65, 6C, 6C, 6F, 0A, 1B, 64, 06, 1D, 56, 00]";
    // copies=0 is logged as given, then as 1 for each destination in turn. The third line is the
    // routing warning checked below.
    EXPECT_THAT(
        capture.messages(),
        ElementsAre(
            R"(send_bytes -> Queue { name: "Kitchen" }, copies=0)",
            R"(send_bytes -> Queue { name: "Kitchen" }, copies=1, len=14, )" + head,
            "Queue on Windows routed to Raw9100 at Kitchen:9100",
            R"(send_bytes -> Raw9100 { host: "Kitchen", port: 9100 }, copies=1)",
            R"(send_bytes -> Raw9100 { host: "Kitchen", port: 9100 }, copies=1, len=14, )" + head,
            "Resolving address: Kitchen:9100"));
    EXPECT_THAT(capture.lines()[2], HasSubstr("[tarvio_print::printing][WARN]"));
}

}  // namespace
}  // namespace tarvio::printing
