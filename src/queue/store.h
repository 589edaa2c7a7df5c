// The job store: one SQLite file (agent.db) with the runtime settings and the two
// queues of failed network print jobs, the dead letter queue and the error queue.
//
// One connection serves the whole process. It has no lock of its own: the caller
// holds its own mutex around every call (and longer where a worker needs it). Each
// operation prepares its statements afresh, binds every value by number, commits
// each statement by itself (the one transaction is delete_printed_dlq_job's), adds
// no context to its failures and never logs. A failure from SQLite carries SQLite's message as the
// error text and its extended result code as `code()`; a value that cannot be bound or a column
// that breaks its reading rule fails with a text of the store's own and no code.
//
//   auto db = TRY(queue::open_database(dir / "agent.db"));
//   TRY(queue::set_setting(db, "paired", "true"));
//   std::optional<std::string> token = TRY(queue::get_setting(db, "device_token"));
//   TRY(queue::add_to_dlq(db, job.id, job.base64, 1, "Raw9100", host, 9100,
//                         std::nullopt, error.outermost()));
//   for (const queue::DlqJob& row : TRY(queue::fetch_dlq_jobs(db, 5, 10))) { ... }
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "queue/sqlite.h"

namespace tarvio::queue {

// Room on the disk kept for the store's records: a file beside the database,
// allocated in full, that make_room() gives back to the file system.
struct Reserve {
    std::filesystem::path path;  // empty for a store that is not a plain file
    bool held = false;
};

// The open store. Move-only; a moved-from Database must not be used again.
class Database {
public:
    Database(Database&&) noexcept = default;
    Database& operator=(Database&&) noexcept = default;

private:
    friend struct DatabaseAccess;
    explicit Database(sqlite::Connection connection) : m_connection(std::move(connection)) {}

    sqlite::Connection m_connection;
    Reserve m_reserve;
};

// One dead_letter_queue row as fetched for a retry.
struct DlqJob {
    std::int64_t id = 0;
    std::uint64_t job_id = 0;
    std::string base64;
    std::uint32_t copies = 0;
    std::string dest_type;  // "Raw9100" or "Queue"
    std::optional<std::string> dest_host;
    std::optional<std::uint16_t> dest_port;  // the low 16 bits of the stored integer
    std::optional<std::string> dest_queue;
    std::uint32_t retry_count = 0;
    std::string last_error;
    std::string created_at;  // "YYYY-MM-DD HH:MM:SS", UTC
    std::optional<std::string> last_retry_at;

    bool operator==(const DlqJob&) const = default;
};

// One error_queue row as fetched for its move back to the dead letter queue.
struct ErrorJob {
    std::int64_t id = 0;
    std::uint64_t job_id = 0;
    std::string base64;
    std::uint32_t copies = 0;
    std::string dest_type;
    std::optional<std::string> dest_host;
    std::optional<std::uint16_t> dest_port;
    std::optional<std::string> dest_queue;
    std::uint32_t cycle_count = 0;
    std::uint32_t total_retries = 0;
    std::string last_error;
    std::string created_at;
    std::optional<std::string> last_moved_at;

    bool operator==(const ErrorJob&) const = default;
};

// Opens (creating when missing) the file at `path`, switches it to write-ahead
// logging, creates missing tables and indexes and removes duplicate queue rows
// (per table, the lowest id of each job stays). `path` may be a "file:" URI. A path
// that holds a NUL or is not UTF-8 fails before SQLite sees it. A new file is made
// readable and writable by its owner only (0600, whatever the umask), and so are
// the -wal and -shm files that SQLite derives from it.
Expected<Database> open_database(const std::filesystem::path& path);

// Room for the records that keep a printed job from printing twice (its
// dead-letter row, the deletion of a printed row, `last_ack_job_id`) on a disk that
// filled up after the store was opened. open_database() makes the reserve,
// "{file}.reserve" of kReserveBytes, when the disk has room for it and as much
// again; a record write that fails for lack of space calls make_room() and tries
// once more. The checkpoint in make_room() is what makes this last: on a full disk
// the records of a thousand jobs fit with it, those of some forty without it, the
// log's growth taking the reserve (bench/README.md).
inline constexpr std::uint64_t kReserveBytes = 1024 * 1024;

// True when the write failed because the disk is full.
bool is_out_of_space(const Error& error);
// Deletes the reserve (when there is one) and checkpoints the write-ahead log
// into the database, truncating it: the log's blocks are the other room that a
// full disk can give. True when the reserve was there.
bool make_room(Database& db);
// Makes the reserve again when the disk has room for it and as much again. True
// when the store has its reserve (also when it had it before).
bool restore_reserve(Database& db);
bool has_reserve(Database& db);

// Settings: key/value texts. An absent key gives no value; the empty text is a value.
Expected<std::optional<std::string>> get_setting(Database& db, std::string_view key);
Expected<void> set_setting(Database& db, std::string_view key, std::string_view value);

// Dead letter queue.
Expected<void> add_to_dlq(Database& db, std::uint64_t job_id, std::string_view base64,
                          std::uint32_t copies, std::string_view dest_type,
                          std::optional<std::string_view> dest_host,
                          std::optional<std::uint16_t> dest_port,
                          std::optional<std::string_view> dest_queue, std::string_view last_error);
// Rows with retry_count < max_retries, fewest retries first, then oldest; all or none.
Expected<std::vector<DlqJob>> fetch_dlq_jobs(Database& db, std::uint32_t max_retries,
                                             std::uint64_t limit);
Expected<void> bump_dlq_retry(Database& db, std::int64_t id, std::string_view last_error);
Expected<void> delete_dlq_job(Database& db, std::int64_t id);
// A dead-letter row whose job has printed: deletes the row and every error-queue
// row of its job, in one transaction (both or neither), so that the error queue
// never brings a printed job back.
Expected<void> delete_printed_dlq_job(Database& db, std::int64_t id, std::uint64_t job_id);
Expected<std::int64_t> count_dlq(Database& db);
// Deletes rows with retry_count >= max_retries created more than `days` days ago.
Expected<std::uint64_t> cleanup_dlq(Database& db, std::uint32_t max_retries, std::uint32_t days);
// Copies the record into the error queue unless the job is there already, then
// deletes the dead-letter row. A failure leaves what the earlier steps did.
Expected<void> move_dlq_to_error_queue(Database& db, const DlqJob& job);

// Error queue.
// Rows with cycle_count < max_cycles, fewest cycles first, then oldest; all or none.
Expected<std::vector<ErrorJob>> fetch_error_jobs(Database& db, std::uint32_t max_cycles,
                                                 std::uint64_t limit);
// Copies the record into the dead letter queue unless the job is there already,
// then counts a cycle on the error row. A failure leaves what the earlier steps did.
// False, with nothing changed, when the error row is no longer in the table.
Expected<bool> move_error_to_dlq(Database& db, const ErrorJob& job);
Expected<void> delete_error_job(Database& db, std::int64_t id);
Expected<std::int64_t> count_error_queue(Database& db);
// Deletes rows with cycle_count >= max_cycles created more than `days` days ago.
Expected<std::uint64_t> cleanup_error_queue(Database& db, std::uint32_t max_cycles,
                                            std::uint32_t days);

}  // namespace tarvio::queue
