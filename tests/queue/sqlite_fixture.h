// What the store tests need beside the store: a second, plain SQLite connection to
// the same file (to look at it, plant rows, hold locks, break things), and a clock
// for SQLite's 'now' that the test sets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "queue/store.h"

struct sqlite3;

namespace tarvio::queue {

// Readable records in test failures.
void PrintTo(const DlqJob& job, std::ostream* out);
void PrintTo(const ErrorJob& job, std::ostream* out);

}  // namespace tarvio::queue

namespace tarvio::queue::test {

// A row as texts; a NULL column reads as "NULL".
using Row = std::vector<std::string>;

class RawDb {
public:
    explicit RawDb(const std::filesystem::path& path);
    ~RawDb();
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    // Runs `sql` (one or more statements); a failure fails the current test.
    void exec(const std::string& sql);
    std::vector<Row> rows(const std::string& sql);
    // The first column of the first row.
    std::string value(const std::string& sql);
    sqlite3* handle() { return m_db; }

private:
    sqlite3* m_db = nullptr;
};

// A SQLite VFS named kFrozenClockVfs: the default one with a clock that stands still
// at the time set here. A store opened as "file:PATH?vfs=tarvio-frozen-clock" sees
// that time in CURRENT_TIMESTAMP and datetime('now').
inline constexpr const char* kFrozenClockVfs = "tarvio-frozen-clock";
void register_frozen_clock_vfs();
// `utc` as "YYYY-MM-DD HH:MM:SS".
void freeze_sqlite_clock(const std::string& utc);

// The store at `path`, opened; a failure fails the current test.
Database open_ok(const std::filesystem::path& path);
// Adds a failed network job for `job_id` to the dead letter queue.
void add_job(Database& db, std::uint64_t job_id);
// The bytes of `file`, or "(no file)".
std::string file_text(const std::filesystem::path& file);

// Overwrites `size` bytes of `file` at `offset` with `byte`.
void overwrite_bytes(const std::filesystem::path& file, std::uint64_t offset, std::size_t size,
                     char byte);

}  // namespace tarvio::queue::test
