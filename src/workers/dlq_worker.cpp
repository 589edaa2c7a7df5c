// The dead letter worker. It never holds the store's lock across a print or a
// pause: the lock is taken for the fetch, for each printed row's store step and
// for the clean-up.
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "printing/raw_tcp.h"
#include "workers/retry_workers.h"

namespace tarvio::workers {
namespace {

using log::kAppTarget;

// The row's destination, or nothing (with its error line) when the row's columns
// do not name one. The type texts are compared exactly.
std::optional<printing::Destination> destination_of(const queue::DlqJob& row) {
    if (row.dest_type == "Raw9100") {
        if (!row.dest_host) {
            log::error(kAppTarget, "DLQ job {} missing host", row.id);
            return std::nullopt;
        }
        return printing::Raw9100{*row.dest_host, row.dest_port.value_or(printing::kRawPort)};
    }
    if (row.dest_type == "Queue") {
        if (!row.dest_queue) {
            log::error(kAppTarget, "DLQ job {} missing queue name", row.id);
            return std::nullopt;
        }
        return printing::Queue{*row.dest_queue};
    }
    log::error(kAppTarget, "DLQ job {} unknown dest_type: {}", row.id, row.dest_type);
    return std::nullopt;
}

// After the print, under the lock: delete, count the failure, or move the row on.
// Failures of the delete and of the count are dropped: the row then comes back in
// a later round with the same attempt number.
void settle(queue::Database& conn, const queue::DlqJob& row, const Expected<void>& printed,
            bool final_attempt) {
    const std::uint64_t attempt = std::uint64_t{row.retry_count} + 1;
    if (printed) {
        log::info(kAppTarget, "✓ DLQ job {} succeeded!", row.id);
        // The job leaves the error queue too: a copy left there would be moved back
        // and printed again in each of its remaining cycles.
        (void)queue::delete_printed_dlq_job(conn, row.id, row.job_id);
        return;
    }
    const Error& error = printed.error();
    if (!final_attempt) {
        log::error(kAppTarget, "✗ DLQ job {} failed (attempt {}/{}, Job ID: {}): {}", row.id,
                   attempt, kDlqRetryLimit, row.job_id, error.display());
        (void)queue::bump_dlq_retry(conn, row.id, error.outermost());
        return;
    }
    log::error(kAppTarget,
               "✗ DLQ job {} exhausted all {} retries - Moving to Error Queue (Job ID: {})", row.id,
               kDlqRetryLimit, row.job_id);
    if (auto moved = queue::move_dlq_to_error_queue(conn, row); !moved) {
        log::error(kAppTarget, "Failed to move job {} to error queue: {}", row.id,
                   moved.error().display());
    } else {
        log::info(kAppTarget, "→ Job {} moved to Error Queue (will retry in 5 min intervals)",
                  row.id);
    }
}

}  // namespace

void dlq_worker(DbHandle db, StopFlag stop, Clock& clock) {
    Clock::TimePoint last_cleanup = clock.now();
    for (;;) {
        if (stop->load()) {
            log::info(kAppTarget, "DLQ worker stopped");
            return;
        }

        std::vector<queue::DlqJob> rows = db->with_lock([](queue::Database& conn) {
            auto fetched = queue::fetch_dlq_jobs(conn, kDlqRetryLimit, kRetryBatch);
            if (!fetched) {
                log::error(kAppTarget, "Failed to fetch DLQ jobs: {}", fetched.error().display());
                return std::vector<queue::DlqJob>{};
            }
            return std::move(*fetched);
        });
        if (!rows.empty()) {
            log::info(kAppTarget, "Processing {} jobs from DLQ", rows.size());
        }

        for (const queue::DlqJob& row : rows) {
            if (stop->load()) {
                break;
            }
            const auto destination = destination_of(row);
            if (!destination) {
                continue;
            }
            const bool final_attempt = row.retry_count >= kDlqFinalRetryCount;
            if (final_attempt) {
                log::info(kAppTarget, "DLQ job {} on FINAL attempt ({}/{}) - Job ID: {}", row.id,
                          kDlqRetryLimit, kDlqRetryLimit, row.job_id);
            } else {
                log::info(kAppTarget, "Retrying DLQ job {} (attempt {}/{}) - Job ID: {}", row.id,
                          std::uint64_t{row.retry_count} + 1, kDlqRetryLimit, row.job_id);
            }
            const Expected<void> printed =
                printing::print_raw_job(*destination, row.base64, row.copies, clock);
            db->with_lock(
                [&](queue::Database& conn) { settle(conn, row, printed, final_attempt); });
            clock.sleep_for(kDlqRowPause);
        }

        if (clock.now() - last_cleanup >= kCleanupInterval) {
            log::info(kAppTarget, "Running DLQ cleanup");
            db->with_lock([&](queue::Database& conn) {
                auto cleaned = queue::cleanup_dlq(conn, kDlqRetryLimit, kCleanupAgeDays);
                if (!cleaned) {
                    log::error(kAppTarget, "DLQ cleanup failed: {}", cleaned.error().display());
                } else if (*cleaned > 0) {
                    log::info(kAppTarget, "Cleaned up {} orphaned DLQ entries", *cleaned);
                }
                last_cleanup = clock.now();
            });
        }

        clock.sleep_for(kDlqRoundPause);
    }
}

}  // namespace tarvio::workers
