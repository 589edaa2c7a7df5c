/*
 * Helpers for the store tests, built on the plain SQLite C API. The PrintTo overloads give gtest
 * readable dead-letter and error-queue records, and both share one printer for the fields the two
 * record types have in common. RawDb is a second connection to an existing store file, and it
 * reports each failure as a non-fatal test failure instead of throwing. A copy of SQLite's default
 * VFS, with its two clock methods swapped, reads a process-wide millisecond value that
 * freeze_sqlite_clock sets; register_frozen_clock_vfs must run before any store is opened through
 * that VFS. The file helpers read or damage store files byte for byte.
 */
#include "sqlite_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/files.h"

namespace tarvio::queue {

namespace {

template <typename T>
std::string shown(const std::optional<T>& value) {
    // An empty optional prints as none, so a missing port or queue can be told apart from an empty
    // string or a zero.
    if (!value) {
        return "none";
    }
    if constexpr (std::is_same_v<T, std::string>) {
        return '"' + *value + '"';
    } else {
        return std::to_string(*value);
    }
}

// Prints the fields both record types share and leaves the brace open, so the caller can add its
// own fields and close it.
template <typename Job>
void print_common(const Job& j, std::ostream* out) {
    *out << "{id " << j.id << ", job " << j.job_id << ", base64 \"" << j.base64 << "\", copies "
         << j.copies << ", " << j.dest_type << " host " << shown(j.dest_host) << " port "
         << shown(j.dest_port) << " queue " << shown(j.dest_queue);
}

}  // namespace

void PrintTo(const DlqJob& j, std::ostream* out) {
    print_common(j, out);
    *out << ", retries " << j.retry_count << ", last_error \"" << j.last_error << "\", created "
         << j.created_at << ", last retry " << shown(j.last_retry_at) << "}";
}

void PrintTo(const ErrorJob& j, std::ostream* out) {
    print_common(j, out);
    *out << ", cycles " << j.cycle_count << ", total retries " << j.total_retries
         << ", last_error \"" << j.last_error << "\", created " << j.created_at << ", last moved "
         << shown(j.last_moved_at) << "}";
}

}  // namespace tarvio::queue

namespace tarvio::queue::test {

RawDb::RawDb(const std::filesystem::path& path) {
    const std::string name = files::utf8_path(path).value_or("");
    // There is no SQLITE_OPEN_CREATE flag, so a missing file fails the open instead of producing
    // an empty database; the tests only inspect files the store made.
    int rc = sqlite3_open_v2(name.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(m_db);
}

RawDb::~RawDb() {
    sqlite3_close_v2(m_db);
}

void RawDb::exec(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
    sqlite3_free(message);
}

std::vector<Row> RawDb::rows(const std::string& sql) {
    std::vector<Row> out;
    char* message = nullptr;
    // Called once per result row. Values arrive as text, NULL columns are spelled "NULL", and
    // returning 0 lets sqlite3_exec go on to the next row.
    auto collect = [](void* target, int n, char** values, char**) {
        Row row;
        for (int i = 0; i < n; ++i) {
            row.emplace_back(values[i] ? values[i] : "NULL");
        }
        static_cast<std::vector<Row>*>(target)->push_back(std::move(row));
        return 0;
    };
    int rc = sqlite3_exec(m_db, sql.c_str(), collect, &out, &message);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
    sqlite3_free(message);
    return out;
}

std::string RawDb::value(const std::string& sql) {
    auto all = rows(sql);
    // When the query yields no row or no column, this records a non-fatal failure and returns an
    // empty string.
    if (all.empty() || all.front().empty()) {
        ADD_FAILURE() << "no value from " << sql;
        return {};
    }
    return all.front().front();
}

namespace {

// Julian-day milliseconds, SQLite's own unit of time.
std::atomic<sqlite3_int64> g_frozen_ms{0};
sqlite3_vfs g_frozen_vfs;

// Both clock callbacks ignore the VFS pointer and read the same atomic, so a freeze made on the
// test thread is seen by every connection on this VFS.
int frozen_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
    *out = g_frozen_ms.load();
    return SQLITE_OK;
}

int frozen_time(sqlite3_vfs*, double* out) {
    *out = static_cast<double>(g_frozen_ms.load()) / 86400000.0;
    return SQLITE_OK;
}

}  // namespace

void register_frozen_clock_vfs() {
    // Registering the same VFS twice would fail, so repeated calls from several tests return here.
    if (sqlite3_vfs_find(kFrozenClockVfs) != nullptr) {
        return;
    }
    // A copy of the default VFS keeps its file methods and their private data.
    g_frozen_vfs = *sqlite3_vfs_find(nullptr);
    g_frozen_vfs.zName = kFrozenClockVfs;
    // sqlite3_vfs_register links the struct into SQLite's list through pNext, so the copy must not
    // carry the default VFS's link.
    g_frozen_vfs.pNext = nullptr;
    g_frozen_vfs.xCurrentTime = frozen_time;
    g_frozen_vfs.xCurrentTimeInt64 = frozen_time_int64;
    // Passing 0 leaves the default VFS as the default, so only URIs that name this VFS get the
    // frozen clock.
    ASSERT_EQ(sqlite3_vfs_register(&g_frozen_vfs, 0), SQLITE_OK);
}

void freeze_sqlite_clock(const std::string& utc) {
    // Let SQLite itself turn the text into its Julian-day milliseconds.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT CAST(round(julianday(?1) * 86400000) AS INTEGER)", -1,
                                 &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(stmt, 1, utc.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // julianday returns NULL for text it cannot parse, and the cast keeps it NULL, so this check
    // catches a badly written time.
    ASSERT_EQ(sqlite3_column_type(stmt, 0), SQLITE_INTEGER) << utc;
    g_frozen_ms = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

Database open_ok(const std::filesystem::path& path) {
    auto db = open_database(path);
    EXPECT_TRUE(db) << db.error().display();
    return std::move(db).value();
}

void add_job(Database& db, std::uint64_t job_id) {
    auto added = add_to_dlq(db, job_id, "aGk=", 1, "Raw9100", "10.0.0.5", 9100, std::nullopt,
                            "connection refused");
    ASSERT_TRUE(added) << added.error().display();
}

std::string file_text(const std::filesystem::path& file) {
    if (!std::filesystem::is_regular_file(file)) {
        return "(no file)";
    }
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void overwrite_bytes(const std::filesystem::path& file, std::uint64_t offset, std::size_t size,
                     char byte) {
    // Opening with in as well as out keeps the file's length and contents; out alone would
    // truncate the file.
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(out) << file;
    out.seekp(static_cast<std::streamoff>(offset));
    std::string bytes(size, byte);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out);
}

}  // namespace tarvio::queue::test
