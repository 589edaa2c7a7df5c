// The error-queue worker. It holds the store's lock from each row's move through
// the 200 ms pause after it, so other store users wait at most one row.
#include <vector>

#include "common/log.h"
#include "workers/cleanup.h"
#include "workers/retry_workers.h"

namespace tarvio::workers {
namespace {

using log::kAppTarget;

// The caller holds the store's lock. move_error_to_dlq gives one of three results: an error, false
// when the row has already left, or true when the row was copied back.
void move_back(queue::Database& conn, const queue::ErrorJob& row, bool final_cycle) {
    auto moved = queue::move_error_to_dlq(conn, row);
    if (!moved) {
        // The row keeps its cycle count and is moved again in a later round.
        log::error(kAppTarget, "Failed to move error job {} to DLQ (Job ID: {}): {}", row.id,
                   row.job_id, moved.error().display());
        return;
    }
    if (!*moved) {
        // Its job printed from the dead letter queue since this round's fetch.
        log::info(kAppTarget, "Error job {} has left the error queue (Job ID: {}); not moved",
                  row.id, row.job_id);
        return;
    }
    log::info(kAppTarget,
              "→ Error job {} moved to DLQ (cycle {}/{}, Job ID: {}, Total retries: {})", row.id,
              std::uint64_t{row.cycle_count} + 1, kErrorCycleLimit, row.job_id, row.total_retries);
    // The row is deleted only after a move on the final cycle has succeeded. A failed move returns
    // earlier, so the row is never deleted without being copied first.
    if (!final_cycle) {
        return;
    }
    // A failed delete is only logged, and the row stays in the error queue.
    if (auto deleted = queue::delete_error_job(conn, row.id); !deleted) {
        log::error(kAppTarget, "Failed to delete error job {} after final cycle: {}", row.id,
                   deleted.error().display());
    } else {
        log::info(kAppTarget,
                  "✗ Error job {} permanently removed after {} cycles (~15 min) - Job ID: {}",
                  row.id, kErrorCycleLimit, row.job_id);
    }
}

const Cleanup kErrorQueueCleanup{
    "Running error queue cleanup", "Error queue cleanup failed",
    "permanently failed jobs from error queue (>1 day old)", [](queue::Database& conn) {
        return queue::cleanup_error_queue(conn, kErrorCycleLimit, kCleanupAgeDays);
    }};

}  // namespace

// Each round fetches up to kRetryBatch rows and moves them back one at a time. It then runs the
// clean-up when it is due and pauses kErrorRoundPause, which is 300 s.
void error_queue_worker(queue::DbHandle db, StopFlag stop, Clock& clock) {
    Clock::TimePoint last_cleanup = clock.now();
    for (;;) {
        if (stop->load()) {
            log::info(kAppTarget, "Error queue worker stopped");
            return;
        }

        // A failed fetch is logged and yields an empty batch. That round then moves nothing but
        // still runs the clean-up check and the pause.
        std::vector<queue::ErrorJob> rows = db->with_lock([](queue::Database& conn) {
            auto fetched = queue::fetch_error_jobs(conn, kErrorCycleLimit, kRetryBatch);
            if (!fetched) {
                log::error(kAppTarget, "Failed to fetch error queue jobs: {}",
                           fetched.error().display());
                return std::vector<queue::ErrorJob>{};
            }
            return std::move(*fetched);
        });
        if (!rows.empty()) {
            log::info(kAppTarget, "Moving {} jobs from error queue back to DLQ for retry",
                      rows.size());
        }

        for (const queue::ErrorJob& row : rows) {
            // Rows not reached before a stop keep their cycle count, because nothing was written
            // for them.
            if (stop->load()) {
                break;
            }
            // With kErrorCycleLimit at 3, cycle counts 0 and 1 are ordinary cycles and count 2 is
            // the final one. The log adds one to the count, so it shows "cycle 3/3".
            const bool final_cycle = row.cycle_count >= kErrorCycleLimit - 1;
            if (final_cycle) {
                log::info(kAppTarget,
                          "⚠ Error job {} on FINAL cycle ({}/{}) - Job ID: {}, Total retries so "
                          "far: {}",
                          row.id, kErrorCycleLimit, kErrorCycleLimit, row.job_id,
                          row.total_retries);
            }
            // The lock is taken anew for each row and held through that row's pause. Other store
            // users can get in only between rows.
            db->with_lock([&](queue::Database& conn) {
                move_back(conn, row, final_cycle);
                clock.sleep_for(kErrorRowPause);
            });
        }

        clean_up_when_due(kErrorQueueCleanup, *db, clock, last_cleanup);

        clock.sleep_for(kErrorRoundPause);
    }
}

}  // namespace tarvio::workers
