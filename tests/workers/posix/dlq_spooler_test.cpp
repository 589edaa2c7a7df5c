#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "printing/posix/cups_spooler.h"
#include "support/fake_printer.h"
#include "support/private_cupsd.h"
#include "workers/dlq_fixture.h"

namespace tarvio::workers {
namespace {

using test::FakePrinter;
using ::testing::ElementsAre;

// A spooler job that failed (its queue was missing for a moment) prints through the
// spooler once the queue is back: a real cupsd of the test's own.
TEST_F(DlqWorkerTest, SpoolerRowPrintsThroughTheSpoolerOnceItsQueueIsBack) {
    FakePrinter printer;
    test::PrivateCupsd cupsd;
    printing::CupsSpooler cups(cupsd.server());
    store.exec(
        "INSERT INTO dead_letter_queue (job_id, base64, copies, dest_type, dest_queue, "
        "last_error) VALUES (42, 'SGk=', 2, 'Spooler', 'kitchen', 'spooler print error')");
    runtime.spawn([&] { dlq_worker(store.db, stop, clock, cups, printed); }, "dlq-worker");
    test::run_to_pause(clock, kDlqRoundPause);
    EXPECT_EQ(store.query("SELECT retry_count || '/' || last_error FROM dead_letter_queue"),
              "1/Could not open printer 'kitchen'");

    cupsd.add_raw_queue("kitchen", printer.host(), printer.port());
    test::end_pause(clock);
    test::run_to_pause(clock, kDlqRoundPause);
    EXPECT_EQ(store.count("dead_letter_queue"), 0);
    // One spooler document per copy: the spooler's framing, no network framing.
    ASSERT_TRUE(printer.wait_for_connections(2)) << cupsd.error_log();
    const std::vector<std::uint8_t> framed{'H', 'i', 0x1B, 0x64, 0x06, 0x1D, 0x56, 0x00};
    EXPECT_THAT(printer.connections(), ElementsAre(framed, framed));
    EXPECT_THAT(
        worker_messages(),
        ElementsAre("Processing 1 jobs from DLQ", "Retrying DLQ job 1 (attempt 1/5) - Job ID: 42",
                    "✗ DLQ job 1 failed (attempt 1/5, Job ID: 42): Could not open printer "
                    "'kitchen': The printer or class does not exist.",
                    "Processing 1 jobs from DLQ", "Retrying DLQ job 1 (attempt 2/5) - Job ID: 42",
                    "✓ DLQ job 1 succeeded!"));
    EXPECT_TRUE(spooler.calls().empty());
}

}  // namespace
}  // namespace tarvio::workers
