/*
 * Tests the dead letter worker through the DlqWorkerTest fixture on a manual clock. Each test adds
 * queue rows, starts the worker, steps its pauses with run_to_pause, end_pause and current_pause,
 * then checks the store's rows, the fake printer's bytes and the worker's log lines. Together they
 * fix five attempts before the move to the error queue, deletion of a printed row, leaving rows
 * with unusable destinations untouched, finishing the current row on stop, the first cleanup after
 * an hour, and a failed fetch that is logged while the worker keeps going.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/log.h"
#include "common/task.h"
#include "dlq_fixture.h"
#include "support/fake_printer.h"
#include "workers/retry_workers.h"

namespace tarvio::workers {
namespace {

using namespace std::chrono_literals;
using test::FakePrinter;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Refuse mode fails every print, so the row uses all five attempts. total_retries ends at 4,
// counting the failed attempts before the final one, and cycle_count starts at 0.
TEST_F(DlqWorkerTest, RowFailingFiveTimesMovesToTheErrorQueueWithFourRetries) {
    FakePrinter printer(FakePrinter::Mode::Refuse);
    add_printer_row(42, printer);
    start();
    // Each of the first four rounds stops in the round pause with retry_count equal to the round
    // number. The fifth run_to_pause covers the final attempt.
    for (int round = 1; round <= 4; ++round) {
        test::run_to_pause(clock, kDlqRoundPause);
        EXPECT_EQ(store.query("SELECT retry_count FROM dead_letter_queue"), std::to_string(round));
        test::end_pause(clock);
    }
    test::run_to_pause(clock, kDlqRoundPause);

    EXPECT_EQ(store.count("dead_letter_queue"), 0);
    EXPECT_EQ(store.query("SELECT cycle_count || '/' || total_retries || '/' || job_id "
                          "FROM error_queue"),
              "0/4/42");
    const std::string address = "127.0.0.1:" + std::to_string(printer.port());
    // Only the outermost text is stored; the line shows the whole chain.
    EXPECT_EQ(store.query("SELECT last_error FROM error_queue"), "connect_timeout " + address);

    // 16 lines: four failed attempts of three lines each (12), plus the final round's four lines.
    const auto messages = worker_messages();
    ASSERT_EQ(messages.size(), 16u);
    for (int attempt = 1; attempt <= 4; ++attempt) {
        // Attempt n's lines start at (n-1)*3; for example, attempt 3 uses indices 6, 7 and 8.
        const std::size_t at = (attempt - 1) * 3;
        EXPECT_EQ(messages[at], "Processing 1 jobs from DLQ");
        EXPECT_EQ(messages[at + 1],
                  "Retrying DLQ job 1 (attempt " + std::to_string(attempt) + "/5) - Job ID: 42");
        // Only the prefix is matched, because the failure text goes on after the address with the
        // inner errors of the chain.
        EXPECT_THAT(messages[at + 2],
                    StartsWith("✗ DLQ job 1 failed (attempt " + std::to_string(attempt) +
                               "/5, Job ID: 42): connect_timeout " + address + ": "));
    }
    // Indices 12 to 15 hold the fifth round. It makes no print attempt line; it logs the final
    // attempt, the exhaustion and the move.
    EXPECT_THAT(
        std::vector(messages.begin() + 12, messages.end()),
        ElementsAre("Processing 1 jobs from DLQ", "DLQ job 1 on FINAL attempt (5/5) - Job ID: 42",
                    "✗ DLQ job 1 exhausted all 5 retries - Moving to Error Queue "
                    "(Job ID: 42)",
                    "→ Job 1 moved to Error Queue (will retry in 5 min intervals)"));
    EXPECT_EQ(printer.accepted(), 0u);
}

TEST_F(DlqWorkerTest, RowThatPrintsIsDeletedAndTheStoreIsFreeDuringThePrint) {
    FakePrinter printer;
    add_printer_row(42, printer);
    start();
    // Printer output's pause after the write: the worker is inside the print.
    ASSERT_EQ(test::current_pause(clock), 100ms);
    // The row is still counted here because deletion comes only after the print. Had the worker
    // held the lock through the print, with_lock would wait on a clock that nobody advances.
    EXPECT_EQ(store.db->with_lock([](queue::Database& conn) { return *queue::count_dlq(conn); }), 1)
        << "the store's lock is free while the worker prints";
    test::run_to_pause(clock, kDlqRoundPause);

    EXPECT_EQ(store.count("dead_letter_queue"), 0);
    ASSERT_TRUE(printer.wait_for_connections(1));
    EXPECT_EQ(printer.connections()[0].size(),
              2u + 2u + 1u + 3u + 3u);  // ESC @, "Hi", LF, feed, cut
    EXPECT_THAT(worker_messages(), ElementsAre("Processing 1 jobs from DLQ",
                                               "Retrying DLQ job 1 (attempt 1/5) - Job ID: 42",
                                               "✓ DLQ job 1 succeeded!"));
    // Sleeps: 100 ms inside the print, the row pause, then the 30 s round pause.
    EXPECT_THAT(clock.sleeps(), ElementsAre(100ms, 500ms, 30s));
    // Each captured line carries the task name and the runtime name in brackets.
    for (const std::string& line : capture.lines()) {
        EXPECT_THAT(line, HasSubstr("[dlq-worker/tarvio-runtime]"));
    }
}

// Both retry workers on one clock: ends the earliest pause until `done` holds or
// `limit` of clock time has passed. False when `done` never held.
bool run_both_until(ManualClock& clock, const std::function<bool()>& done, Clock::Duration limit) {
    // The limit is measured from the clock's time on entry, not from zero.
    const auto until = clock.now() + limit;
    while (!done() && clock.now() < until) {
        // Waiting until both workers sleep lets the advance jump to the earliest deadline without
        // racing a task that is still running. If they never both sleep, the function gives up.
        if (!clock.wait_for_sleepers(2)) {
            return false;
        }
        clock.advance_to_next_deadline();
    }
    return done();
}

// The worker retries five times against a refusing printer. Then the error queue worker, running
// on the same clock, brings the job back after the printer starts accepting.
TEST_F(DlqWorkerTest, JobThatRecoversFromTheErrorQueueIsPrintedOnceAndLeavesBothQueues) {
    FakePrinter printer(FakePrinter::Mode::Refuse);
    add_printer_row(42, printer);
    start();
    runtime.spawn([this] { error_queue_worker(store.db, stop, clock); }, "error-worker");
    // 10 minutes covers the five DLQ rounds of 30 s each, about 2.5 minutes.
    ASSERT_TRUE(run_both_until(
        clock, [&] { return store.count("error_queue") == 1; }, 10min));

    // The printer is back: the error queue's next round copies the job back, and
    // the dead letter worker prints it.
    printer.set_mode(FakePrinter::Mode::Accept);
    ASSERT_TRUE(run_both_until(
        clock, [&] { return printer.accepted() == 1; }, 10min));
    // The delete follows the print, so the dead letter row can still be there just after
    // accepted() reaches 1.
    ASSERT_TRUE(run_both_until(
        clock, [&] { return store.count("dead_letter_queue") == 0; }, 1min));
    EXPECT_EQ(store.count("error_queue"), 0) << "the printed job left the error queue too";

    // The error queue's remaining cycles bring nothing back.
    run_both_until(
        clock, [] { return false; }, 30min);
    EXPECT_EQ(printer.accepted(), 1u);
    EXPECT_EQ(store.count("dead_letter_queue") + store.count("error_queue"), 0);
    // The second cycle's line is missing, so the error row was gone before its second move.
    EXPECT_FALSE(capture.contains("(cycle 2/3, Job ID: 42, Total retries: 4)"));
}

TEST_F(DlqWorkerTest, RowsWithoutAUsableDestinationStayUntouched) {
    struct Case {
        std::string dest_type;
        std::optional<std::string> host;
        std::optional<std::string> queue;
        std::string line;
    };
    // Matching is exact. Lowercase names and a trailing space are unknown types. A known type
    // without its host or queue is rejected with a message about the missing field.
    const Case cases[] = {
        {"raw9100", "127.0.0.1", std::nullopt, "DLQ job 1 unknown dest_type: raw9100"},
        {"Raw9100 ", "127.0.0.1", std::nullopt, "DLQ job 2 unknown dest_type: Raw9100 "},
        {"queue", std::nullopt, "Kitchen", "DLQ job 3 unknown dest_type: queue"},
        {"Raw9100", std::nullopt, std::nullopt, "DLQ job 4 missing host"},
        {"Queue", "127.0.0.1", std::nullopt, "DLQ job 5 missing queue name"},
        {"Spooler", std::nullopt, std::nullopt, "DLQ job 6 missing queue name"},
        {"spooler", std::nullopt, "kitchen", "DLQ job 7 unknown dest_type: spooler"},
    };
    // Job ids run from 101 to 107. The log lines use the row numbers 1 to 7.
    int job_id = 100;
    for (const Case& c : cases) {
        add_row(++job_id, c.dest_type, c.host, 9100, c.queue);
    }
    start();
    test::run_to_pause(clock, kDlqRoundPause);
    std::vector<std::string> expected{"Processing 7 jobs from DLQ"};
    for (const Case& c : cases) {
        expected.push_back(c.line);
    }
    EXPECT_EQ(worker_messages(), expected);
    // Every rejected row stays as it was: no retry counted and no retry time set.
    EXPECT_EQ(store.query("SELECT COUNT(*) FROM dead_letter_queue WHERE retry_count = 0 AND "
                          "last_retry_at IS NULL"),
              "7");
    EXPECT_TRUE(spooler.calls().empty());
    // Without a print there is neither the 100 ms output pause nor a row pause, only the round
    // pause.
    EXPECT_THAT(clock.sleeps(), ElementsAre(30s)) << "no row pause without a print";
}

TEST_F(DlqWorkerTest, StopDuringTheThirdOfTenRowsFinishesItAndLeavesTheRest) {
    FakePrinter printer;
    for (int job = 1; job <= 10; ++job) {
        add_printer_row(job, printer);
    }
    start();
    // Each of the first two rows takes the 100 ms print pause and then the row pause.
    for (int row = 1; row <= 2; ++row) {
        ASSERT_EQ(test::current_pause(clock), 100ms);
        test::end_pause(clock);
        ASSERT_EQ(test::current_pause(clock), kDlqRowPause);
        test::end_pause(clock);
    }
    ASSERT_EQ(test::current_pause(clock), 100ms);  // inside the third row's print
    // The stop flag is set while the worker is inside the third row's print.
    stop->store(true);
    test::end_pause(clock);
    // The stop is not seen at once. The third row still gets its row pause, then the round's
    // pause, and the stop line comes only after that pause ends.
    EXPECT_EQ(test::current_pause(clock), kDlqRowPause);
    test::end_pause(clock);
    EXPECT_EQ(test::current_pause(clock), kDlqRoundPause);
    EXPECT_FALSE(capture.contains("DLQ worker stopped"));
    test::end_pause(clock);
    ASSERT_TRUE(runtime.wait_idle(10s));

    EXPECT_TRUE(capture.contains("DLQ worker stopped"));
    // Rows 4 to 10 were never tried.
    EXPECT_EQ(store.query("SELECT group_concat(job_id) FROM dead_letter_queue WHERE "
                          "retry_count = 0"),
              "4,5,6,7,8,9,10");
    // The printer may take its connections later than the worker finished them.
    ASSERT_TRUE(printer.wait_for_connections(3));
    EXPECT_EQ(printer.accepted(), 3u);
}

TEST_F(DlqWorkerTest, FirstCleanupRunsAtTheEndOfTheFirstRoundAnHourAfterTheStart) {
    // This row is past the retry limit (5) and was created two days ago, so the cleanup removes
    // it.
    add_row(7, "Raw9100", "127.0.0.1", 9, std::nullopt, 5, "now', '-2 days");  // cleaned
    add_row(8, "Raw9100", "127.0.0.1", 9, std::nullopt, 5);  // past the limit but young
    start();
    // 120 rounds of 30 s make one hour with no cleanup. The cleanup runs at the end of round 121.
    for (int round = 1; round <= 120; ++round) {
        test::run_to_pause(clock, kDlqRoundPause);
        ASSERT_FALSE(capture.contains("Running DLQ cleanup")) << "round " << round;
        test::end_pause(clock);
    }
    test::run_to_pause(clock, kDlqRoundPause);
    EXPECT_THAT(worker_messages(),
                ElementsAre("Running DLQ cleanup", "Cleaned up 1 orphaned DLQ entries"));
    // Only the young row is left.
    EXPECT_EQ(store.query("SELECT job_id FROM dead_letter_queue"), "8");
}

TEST_F(DlqWorkerTest, FailedFetchIsLoggedAndTheWorkerGoesOn) {
    // With the table gone, every fetch fails.
    store.exec("DROP TABLE dead_letter_queue");
    start();
    // Two rounds give two identical lines, so the worker reached its round pause and looped after
    // the failure.
    test::run_to_pause(clock, kDlqRoundPause);
    test::end_pause(clock);
    test::run_to_pause(clock, kDlqRoundPause);
    EXPECT_THAT(worker_messages(),
                ElementsAre("Failed to fetch DLQ jobs: no such table: dead_letter_queue",
                            "Failed to fetch DLQ jobs: no such table: dead_letter_queue"));
}

}  // namespace
}  // namespace tarvio::workers
