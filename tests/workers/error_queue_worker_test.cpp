/*
 * Tests the error queue worker on a manual clock with a fixture of its own. Each test inserts
 * error_queue rows shaped as the dead letter worker leaves them, spawns the worker, steps its row
 * and round pauses, and checks the store, the log and the recorded sleeps. The cases cover three
 * cycles back to the dead letter queue followed by deletion, holding the store lock through the
 * row pause, stopping mid-round, a cleanup that first runs in round thirteen, and store failures
 * that are logged while the worker goes on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/log.h"
#include "common/task.h"
#include "support/lines.h"
#include "worker_fixture.h"
#include "workers/retry_workers.h"

namespace tarvio::workers {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

class ErrorQueueWorkerTest : public ::testing::Test {
protected:
    // The destructor body runs before any member is destroyed, so the worker task ends while the
    // store and the clock it uses still exist.
    ~ErrorQueueWorkerTest() override { test::stop_and_drain(runtime, stop, clock); }

    void start() {
        runtime.spawn([this] { error_queue_worker(store.db, stop, clock); }, "error-worker");
    }

    // An error row as the dead letter worker leaves it after five failures.
    void add_error_row(int job_id, int cycle_count = 0, std::string_view created = "now") {
        // `created` is spliced inside datetime('...'). Passing "now', '-2 days" builds
        // datetime('now', '-2 days').
        store.exec(
            "INSERT INTO error_queue (job_id, base64, copies, dest_type, dest_host, "
            "dest_port, cycle_count, total_retries, last_error, created_at) VALUES (" +
            std::to_string(job_id) + ", 'SGk=', 1, 'Raw9100', '127.0.0.1', 9100, " +
            std::to_string(cycle_count) + ", 4, 'connect_timeout', datetime('" +
            std::string(created) + "'))");
    }

    // Members are destroyed in reverse order, so runtime goes before store and clock, the objects
    // its task holds references to.
    ManualClock clock;
    test::TestStore store;
    Runtime runtime;
    StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    log::Capture capture;
};

TEST_F(ErrorQueueWorkerTest, RowCyclesThreeTimesThenIsDeletedWithTheTwoFixedLines) {
    add_error_row(42);
    start();
    // After rounds 1 and 2, cycle_count is 1 and 2. After round 3 the row is deleted, and the
    // query returns an empty string.
    for (int round = 1; round <= 3; ++round) {
        test::run_to_pause(clock, kErrorRoundPause);
        EXPECT_EQ(store.query("SELECT cycle_count FROM error_queue"),
                  round < 3 ? std::to_string(round) : "");
        test::end_pause(clock);
    }
    // The fourth round finds no rows. It logs nothing and only sleeps.
    test::run_to_pause(clock, kErrorRoundPause);

    EXPECT_EQ(store.count("error_queue"), 0);
    // The first move copied the job; the later ones found it there already.
    EXPECT_EQ(store.count("dead_letter_queue"), 1);
    // The copy starts over at retry_count 0.
    EXPECT_EQ(store.query("SELECT retry_count || '/' || job_id FROM dead_letter_queue"), "0/42");
    EXPECT_THAT(
        capture.messages(),
        ElementsAre("Moving 1 jobs from error queue back to DLQ for retry",
                    "→ Error job 1 moved to DLQ (cycle 1/3, Job ID: 42, Total retries: 4)",
                    "Moving 1 jobs from error queue back to DLQ for retry",
                    "→ Error job 1 moved to DLQ (cycle 2/3, Job ID: 42, Total retries: 4)",
                    "Moving 1 jobs from error queue back to DLQ for retry",
                    "⚠ Error job 1 on FINAL cycle (3/3) - Job ID: 42, Total retries so far: 4",
                    "→ Error job 1 moved to DLQ (cycle 3/3, Job ID: 42, Total retries: 4)",
                    "✗ Error job 1 permanently removed after 3 cycles (~15 min) - Job ID: 42"));
    // Each row's 200 ms pause, then the round's 5 minutes; the fourth round is empty.
    EXPECT_THAT(clock.sleeps(), ElementsAre(200ms, 300s, 200ms, 300s, 200ms, 300s, 300s));
    for (const std::string& line : capture.lines()) {
        EXPECT_THAT(line, ::testing::HasSubstr("[error-worker/tarvio-runtime]"));
    }
}

TEST_F(ErrorQueueWorkerTest, TheRowPauseHoldsTheStoreLock) {
    add_error_row(42);
    start();
    // The worker is in its first row's 200 ms pause.
    ASSERT_EQ(test::current_pause(clock), kErrorRowPause);
    std::atomic<bool> got_lock{false};
    // The thread blocks in with_lock until the worker lets go of the lock.
    std::thread other([&] { store.db->with_lock([&](queue::Database&) { got_lock = true; }); });
    // Had the worker let go of the lock, the other user would have taken it at once
    // and never counted as waiting.
    ASSERT_TRUE(test::wait_until([&] { return store.db->waiting() == 1; }))
        << "another store user waits through the 200 ms pause";
    EXPECT_FALSE(got_lock);
    // Ending the pause lets the worker release the lock, and the waiting thread takes it and can
    // finish.
    test::end_pause(clock);
    other.join();
    EXPECT_TRUE(got_lock);
}

TEST_F(ErrorQueueWorkerTest, StopDuringTheFourthRowLeavesTheRestAndStillPauses) {
    for (int job = 1; job <= 10; ++job) {
        add_error_row(100 + job);
    }
    start();
    // Three row pauses end, one for each of the first three rows.
    for (int row = 1; row < 4; ++row) {
        ASSERT_EQ(test::current_pause(clock), kErrorRowPause);
        test::end_pause(clock);
    }
    ASSERT_EQ(test::current_pause(clock), kErrorRowPause);
    stop->store(true);  // during the fourth row's pause
    test::end_pause(clock);
    // After the fourth row the worker skips the other six rows but still takes the round pause.
    // The stop line appears only after that pause ends.
    EXPECT_EQ(test::current_pause(clock), kErrorRoundPause);
    EXPECT_FALSE(capture.contains("Error queue worker stopped"));
    test::end_pause(clock);
    ASSERT_TRUE(runtime.wait_idle(10s));

    EXPECT_TRUE(capture.contains("Error queue worker stopped"));
    // Four rows were moved, so each has cycle_count 1. The six skipped rows stay at 0.
    EXPECT_EQ(store.query("SELECT COUNT(*) FROM error_queue WHERE cycle_count = 1"), "4");
    EXPECT_EQ(store.query("SELECT COUNT(*) FROM error_queue WHERE cycle_count = 0"), "6");
    EXPECT_EQ(store.count("dead_letter_queue"), 4);
}

// Both rows have used all three cycles. The messages show they are never moved back and are only
// cleaned.
TEST_F(ErrorQueueWorkerTest, FirstCleanupRunsInTheThirteenthRound) {
    add_error_row(7, 3, "now', '-2 days");  // past the limit and old: cleaned
    add_error_row(8, 3);                    // past the limit but young: kept
    start();
    // 12 rounds of 5 minutes make one hour with no cleanup.
    for (int round = 1; round <= 12; ++round) {
        test::run_to_pause(clock, kErrorRoundPause);
        ASSERT_FALSE(capture.contains("Running error queue cleanup")) << "round " << round;
        test::end_pause(clock);
    }
    test::run_to_pause(clock, kErrorRoundPause);
    EXPECT_THAT(capture.messages(),
                ElementsAre("Running error queue cleanup",
                            "Cleaned up 1 permanently failed jobs from error queue (>1 day old)"));
    EXPECT_EQ(store.query("SELECT job_id FROM error_queue"), "8");
}

TEST_F(ErrorQueueWorkerTest, StoreFailuresAreLoggedWithTheirChainAndTheWorkerGoesOn) {
    add_error_row(42);
    // The move fails, and the error row keeps cycle_count 0, so a failed copy does not count as a
    // cycle.
    store.exec("DROP TABLE dead_letter_queue");
    start();
    test::run_to_pause(clock, kErrorRoundPause);
    EXPECT_THAT(capture.messages(),
                IsSupersetOf({"Failed to move error job 1 to DLQ (Job ID: 42): no such table: "
                              "dead_letter_queue"}));
    EXPECT_EQ(store.query("SELECT cycle_count FROM error_queue"), "0");

    // Dropping the worker's own table makes the next round's fetch fail. The worker still reached
    // that round after the earlier failure.
    store.exec("DROP TABLE error_queue");
    test::end_pause(clock);
    test::run_to_pause(clock, kErrorRoundPause);
    EXPECT_TRUE(capture.contains("Failed to fetch error queue jobs: no such table: error_queue"));
}

}  // namespace
}  // namespace tarvio::workers
