// The dead letter queue and the error queue. Each statement commits by itself: an
// operation of several statements that fails midway leaves its earlier steps done,
// which the moves below accept (a job is at worst in both queues, never in none).
// The one exception is the removal of a job that has printed: its dead-letter row
// and its error rows go together or not at all, since either left alone would
// bring the job back to paper.
#include <string>

#include "queue/database_access.h"
#include "queue/store.h"

namespace tarvio::queue {

namespace {

constexpr std::string_view kAddToDlq = R"sql(INSERT INTO dead_letter_queue
(job_id, base64, copies, dest_type, dest_host, dest_port, dest_queue, last_error)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8))sql";

constexpr std::string_view kFetchDlqJobs =
    R"sql(SELECT id, job_id, base64, copies, dest_type, dest_host, dest_port,
dest_queue, retry_count, last_error, created_at, last_retry_at
FROM dead_letter_queue
WHERE retry_count < ?1
ORDER BY retry_count ASC, created_at ASC
LIMIT ?2)sql";

constexpr std::string_view kBumpDlqRetry = R"sql(UPDATE dead_letter_queue
SET retry_count = retry_count + 1,
last_error = ?2,
last_retry_at = CURRENT_TIMESTAMP
WHERE id = ?1)sql";

constexpr std::string_view kDeleteDlqJob = "DELETE FROM dead_letter_queue WHERE id = ?1";
constexpr std::string_view kCountDlq = "SELECT COUNT(*) FROM dead_letter_queue";

constexpr std::string_view kCleanupDlq = R"sql(DELETE FROM dead_letter_queue
WHERE retry_count >= ?1
AND created_at < datetime('now', '-' || ?2 || ' days'))sql";

constexpr std::string_view kCountErrorRowsOfJob =
    "SELECT COUNT(*) FROM error_queue WHERE job_id = ?1";

constexpr std::string_view kInsertErrorRow = R"sql(INSERT INTO error_queue
(job_id, base64, copies, dest_type, dest_host, dest_port, dest_queue,
cycle_count, total_retries, last_error, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9, ?10))sql";

constexpr std::string_view kFetchErrorJobs =
    R"sql(SELECT id, job_id, base64, copies, dest_type, dest_host, dest_port,
dest_queue, cycle_count, total_retries, last_error, created_at, last_moved_at
FROM error_queue
WHERE cycle_count < ?1
ORDER BY cycle_count ASC, created_at ASC
LIMIT ?2)sql";

constexpr std::string_view kCountDlqRowsOfJob =
    "SELECT COUNT(*) FROM dead_letter_queue WHERE job_id = ?1";

constexpr std::string_view kInsertDlqRow = R"sql(INSERT INTO dead_letter_queue
(job_id, base64, copies, dest_type, dest_host, dest_port, dest_queue,
retry_count, last_error, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9))sql";

constexpr std::string_view kCountCycle = R"sql(UPDATE error_queue
SET cycle_count = cycle_count + 1,
last_moved_at = CURRENT_TIMESTAMP
WHERE id = ?1)sql";

constexpr std::string_view kDeleteErrorJob = "DELETE FROM error_queue WHERE id = ?1";
constexpr std::string_view kDeleteErrorRowsOfJob = "DELETE FROM error_queue WHERE job_id = ?1";
constexpr std::string_view kCountErrorRow = "SELECT COUNT(*) FROM error_queue WHERE id = ?1";
constexpr std::string_view kCountErrorQueue = "SELECT COUNT(*) FROM error_queue";

constexpr std::string_view kCleanupErrorQueue = R"sql(DELETE FROM error_queue
WHERE cycle_count >= ?1
AND created_at < datetime('now', '-' || ?2 || ' days'))sql";

Expected<sqlite::Statement> prepare(Database& db, std::string_view sql) {
    return sqlite::Statement::prepare(DatabaseAccess::connection(db), sql);
}

// Binds `values` to ?1, ?2, ... in order, stopping at the first that cannot be bound.
template <typename... Values>
Expected<void> bind_all(sqlite::Statement& stmt, const Values&... values) {
    int index = 0;
    Expected<void> result;
    (void)((result = stmt.bind(++index, values), result.has_value()) && ...);
    return result;
}

// Runs a statement that changes rows and gives the number of rows it changed.
template <typename... Values>
Expected<std::uint64_t> execute(Database& db, std::string_view sql, const Values&... values) {
    auto stmt = TRY(prepare(db, sql));
    TRY(bind_all(stmt, values...));
    return stmt.execute();
}

// The single value of a COUNT(*) statement, with an optional ?1.
template <typename... Values>
Expected<std::int64_t> count(Database& db, std::string_view sql, const Values&... values) {
    auto stmt = TRY(prepare(db, sql));
    TRY(bind_all(stmt, values...));
    if (!TRY(stmt.step())) {
        return Error("query returned no rows");
    }
    return stmt.read_int64(0);
}

// Runs `steps` in one transaction: all of their changes or none. A failure, the
// commit's included, rolls back whatever is still open, so that the connection
// never stays inside a transaction that later statements would silently join.
template <typename Steps>
Expected<void> all_or_nothing(Database& db, Steps steps) {
    TRY(execute(db, "BEGIN IMMEDIATE"));
    Expected<void> done = steps();
    if (done) {
        auto committed = execute(db, "COMMIT");
        done = committed ? Expected<void>{} : Expected<void>(std::move(committed).error());
    }
    // SQLite may have rolled back by itself (a full disk, an I/O error).
    if (DatabaseAccess::connection(db).in_transaction()) {
        (void)execute(db, "ROLLBACK");
    }
    return done;
}

// The columns that a row of either queue begins with, id through dest_queue.
template <typename Row>
Expected<void> read_queued_job(sqlite::Statement& row, Row& job) {
    job.id = TRY(row.read_int64(0));
    job.job_id = TRY(row.read_uint64(1));
    job.base64 = TRY(row.read_text(2));
    job.copies = TRY(row.read_uint32(3));
    job.dest_type = TRY(row.read_text(4));
    job.dest_host = TRY(row.read_optional_text(5));
    job.dest_port = TRY(row.read_optional_low16(6));
    job.dest_queue = TRY(row.read_optional_text(7));
    return {};
}

Expected<DlqJob> read_dlq_job(sqlite::Statement& row) {
    DlqJob job;
    TRY(read_queued_job(row, job));
    job.retry_count = TRY(row.read_uint32(8));
    job.last_error = TRY(row.read_text(9));
    job.created_at = TRY(row.read_text(10));
    job.last_retry_at = TRY(row.read_optional_text(11));
    return job;
}

Expected<ErrorJob> read_error_job(sqlite::Statement& row) {
    ErrorJob job;
    TRY(read_queued_job(row, job));
    job.cycle_count = TRY(row.read_uint32(8));
    job.total_retries = TRY(row.read_uint32(9));
    job.last_error = TRY(row.read_text(10));
    job.created_at = TRY(row.read_text(11));
    job.last_moved_at = TRY(row.read_optional_text(12));
    return job;
}

// Reads every row or none: one row that breaks its reading rule fails the fetch.
template <typename Job, typename Reader>
Expected<std::vector<Job>> fetch(Database& db, std::string_view sql, std::uint32_t below,
                                 std::uint64_t limit, Reader read) {
    auto stmt = TRY(prepare(db, sql));
    TRY(bind_all(stmt, below, limit));
    std::vector<Job> jobs;
    while (TRY(stmt.step())) {
        jobs.push_back(TRY(read(stmt)));
    }
    return jobs;
}

}  // namespace

Expected<void> add_to_dlq(Database& db, std::uint64_t job_id, std::string_view base64,
                          std::uint32_t copies, std::string_view dest_type,
                          std::optional<std::string_view> dest_host,
                          std::optional<std::uint16_t> dest_port,
                          std::optional<std::string_view> dest_queue, std::string_view last_error) {
    TRY(execute(db, kAddToDlq, job_id, base64, copies, dest_type, dest_host, dest_port, dest_queue,
                last_error));
    return {};
}

Expected<std::vector<DlqJob>> fetch_dlq_jobs(Database& db, std::uint32_t max_retries,
                                             std::uint64_t limit) {
    return fetch<DlqJob>(db, kFetchDlqJobs, max_retries, limit, read_dlq_job);
}

Expected<void> bump_dlq_retry(Database& db, std::int64_t id, std::string_view last_error) {
    TRY(execute(db, kBumpDlqRetry, id, last_error));
    return {};
}

Expected<void> delete_dlq_job(Database& db, std::int64_t id) {
    TRY(execute(db, kDeleteDlqJob, id));
    return {};
}

Expected<void> delete_printed_dlq_job(Database& db, std::int64_t id, std::uint64_t job_id) {
    return all_or_nothing(db, [&]() -> Expected<void> {
        TRY(execute(db, kDeleteErrorRowsOfJob, job_id));
        TRY(execute(db, kDeleteDlqJob, id));
        return {};
    });
}

Expected<std::int64_t> count_dlq(Database& db) {
    return count(db, kCountDlq);
}

Expected<std::uint64_t> cleanup_dlq(Database& db, std::uint32_t max_retries, std::uint32_t days) {
    return execute(db, kCleanupDlq, max_retries, days);
}

Expected<void> move_dlq_to_error_queue(Database& db, const DlqJob& job) {
    if (TRY(count(db, kCountErrorRowsOfJob, job.job_id)) == 0) {
        TRY(execute(db, kInsertErrorRow, job.job_id, job.base64, job.copies, job.dest_type,
                    job.dest_host, job.dest_port, job.dest_queue, job.retry_count, job.last_error,
                    job.created_at));
    }
    TRY(execute(db, kDeleteDlqJob, job.id));
    return {};
}

Expected<std::vector<ErrorJob>> fetch_error_jobs(Database& db, std::uint32_t max_cycles,
                                                 std::uint64_t limit) {
    return fetch<ErrorJob>(db, kFetchErrorJobs, max_cycles, limit, read_error_job);
}

Expected<bool> move_error_to_dlq(Database& db, const ErrorJob& job) {
    // The record may be older than the table: a row deleted since the fetch (its
    // job printed meanwhile) must not be copied back.
    if (TRY(count(db, kCountErrorRow, job.id)) == 0) {
        return false;
    }
    if (TRY(count(db, kCountDlqRowsOfJob, job.job_id)) == 0) {
        TRY(execute(db, kInsertDlqRow, job.job_id, job.base64, job.copies, job.dest_type,
                    job.dest_host, job.dest_port, job.dest_queue, job.last_error, job.created_at));
    }
    TRY(execute(db, kCountCycle, job.id));
    return true;
}

Expected<void> delete_error_job(Database& db, std::int64_t id) {
    TRY(execute(db, kDeleteErrorJob, id));
    return {};
}

Expected<std::int64_t> count_error_queue(Database& db) {
    return count(db, kCountErrorQueue);
}

Expected<std::uint64_t> cleanup_error_queue(Database& db, std::uint32_t max_cycles,
                                            std::uint32_t days) {
    return execute(db, kCleanupErrorQueue, max_cycles, days);
}

}  // namespace tarvio::queue
