// The dead letter worker. It never holds the store's lock across a print or a
// pause: the lock is taken for the fetch, for each printed row's store step and
// for the clean-up.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "printing/print_target.h"
#include "workers/cleanup.h"
#include "workers/dest_columns.h"
#include "workers/record_room.h"
#include "workers/retry_workers.h"

namespace tarvio::workers {
namespace {

using log::kAppTarget;

// The row's target, or nothing (with its error line) when the row's columns do not
// name one.
std::optional<printing::PrintTarget> row_target(const queue::DlqJob& row) {
    auto target = target_of(row.dest_type, row.dest_host, row.dest_port, row.dest_queue);
    if (target) {
        return std::move(*target);
    }
    switch (target.error()) {
        case DestFault::MissingHost:
            log::error(kAppTarget, "DLQ job {} missing host", row.id);
            break;
        case DestFault::MissingQueue:
            log::error(kAppTarget, "DLQ job {} missing queue name", row.id);
            break;
        case DestFault::UnknownType:
            log::error(kAppTarget, "DLQ job {} unknown dest_type: {}", row.id,
                       log::excerpt(row.dest_type));
            break;
    }
    return std::nullopt;
}

bool has_printed(const PrintedRows& printed, std::uint64_t job_id) {
    return std::any_of(printed.undeleted.begin(), printed.undeleted.end(),
                       [&](const auto& entry) { return entry.second == job_id; });
}

// Under the lock, before the fetch: deletes what printed in an earlier round but
// could not be deleted then. A failure was logged when it first happened; the rows
// stay remembered until their deletion succeeds.
void delete_printed_rows(queue::Database& conn, PrintedRows& printed) {
    for (auto it = printed.undeleted.begin(); it != printed.undeleted.end();) {
        const auto [id, job_id] = *it;
        if (!write_record(conn, "deletion of a printed dead-letter row",
                          [&] { return queue::delete_printed_dlq_job(conn, id, job_id); })) {
            ++it;
            continue;
        }
        log::info(kAppTarget, "Printed DLQ job {} deleted from the queue at last (Job ID: {})", id,
                  job_id);
        it = printed.undeleted.erase(it);
    }
}

// After the print, under the lock: delete, count the failure, or move the row on.
// A failed count is dropped: the row comes back in a later round with the same
// attempt number. A failed delete of a printed row is remembered instead, so that
// the row is not printed again.
void settle(queue::Database& conn, const queue::DlqJob& row, const Expected<void>& printed,
            bool final_attempt, PrintedRows& remembered) {
    const std::uint64_t attempt = std::uint64_t{row.retry_count} + 1;
    if (printed) {
        log::info(kAppTarget, "✓ DLQ job {} succeeded!", row.id);
        // The job leaves the error queue too: a copy left there would be moved back
        // and printed again in each of its remaining cycles.
        auto deleted = write_record(conn, "deletion of a printed dead-letter row", [&] {
            return queue::delete_printed_dlq_job(conn, row.id, row.job_id);
        });
        if (!deleted) {
            log::error(kAppTarget,
                       "Failed to delete printed DLQ job {} (Job ID: {}): {}; it is not printed "
                       "again, and the delete is tried again each round",
                       row.id, row.job_id, deleted.error().display());
            remembered.undeleted.emplace(row.id, row.job_id);
        }
        return;
    }
    const Error& error = printed.error();
    if (!final_attempt) {
        log::error(kAppTarget, "✗ DLQ job {} failed (attempt {}/{}, Job ID: {}): {}", row.id,
                   attempt, kDlqRetryLimit, row.job_id, log::excerpt(error.display()));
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

const Cleanup kDlqCleanup{"Running DLQ cleanup", "DLQ cleanup failed", "orphaned DLQ entries",
                          [](queue::Database& conn) {
                              return queue::cleanup_dlq(conn, kDlqRetryLimit, kCleanupAgeDays);
                          }};

}  // namespace

void dlq_worker(queue::DbHandle db, StopFlag stop, Clock& clock, printing::Spooler& spooler,
                PrintedRows& printed) {
    Clock::TimePoint last_cleanup = clock.now();
    for (;;) {
        if (stop->load()) {
            log::info(kAppTarget, "DLQ worker stopped");
            return;
        }

        std::vector<queue::DlqJob> rows = db->with_lock([&](queue::Database& conn) {
            delete_printed_rows(conn, printed);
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
            if (has_printed(printed, row.job_id)) {
                // Printed already; its deletion is pending (the row itself, or a copy
                // that the error queue made before it could be deleted).
                printed.undeleted.emplace(row.id, row.job_id);
                continue;
            }
            const auto target = row_target(row);
            if (!target) {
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
            {
                // From the print to its record: the process does not end by itself
                // between.
                const queue::QuietPoint::Work work = db->quiet().begin_work();
                const Expected<void> result =
                    printing::print_job(*target, row.base64, row.copies, clock, spooler);
                db->with_lock([&](queue::Database& conn) {
                    settle(conn, row, result, final_attempt, printed);
                });
            }
            clock.sleep_for(kDlqRowPause);
        }

        clean_up_when_due(kDlqCleanup, *db, clock, last_cleanup);

        clock.sleep_for(kDlqRoundPause);
    }
}

}  // namespace tarvio::workers
