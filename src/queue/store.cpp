// Opening agent.db (schema and start-up de-duplication) and the settings table.
#include <sqlite3.h>

#include <string>
#include <system_error>

#include "common/files.h"
#include "queue/database_access.h"
#include "queue/store.h"

namespace tarvio::queue {

namespace {

// Every statement's text is fixed; values only ever reach SQLite as bound parameters.
constexpr std::string_view kSchemaBatch = R"sql(PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS settings(
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS dead_letter_queue(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id INTEGER NOT NULL,
    base64 TEXT NOT NULL,
    copies INTEGER NOT NULL DEFAULT 1,
    dest_type TEXT NOT NULL,
    dest_host TEXT,
    dest_port INTEGER,
    dest_queue TEXT,
    retry_count INTEGER NOT NULL DEFAULT 0,
    last_error TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    last_retry_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_dlq_retry
ON dead_letter_queue(retry_count, created_at);
CREATE TABLE IF NOT EXISTS error_queue(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id INTEGER NOT NULL,
    base64 TEXT NOT NULL,
    copies INTEGER NOT NULL DEFAULT 1,
    dest_type TEXT NOT NULL,
    dest_host TEXT,
    dest_port INTEGER,
    dest_queue TEXT,
    cycle_count INTEGER NOT NULL DEFAULT 0,
    total_retries INTEGER NOT NULL DEFAULT 0,
    last_error TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    last_moved_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_error_cycle
ON error_queue(cycle_count, created_at);
)sql";

// A job added twice (the cloud worker does not look before it adds) keeps its
// oldest row; the two tables are treated each by itself.
constexpr std::string_view kDeduplicationBatch = R"sql(DELETE FROM dead_letter_queue
WHERE id NOT IN (
    SELECT MIN(id) FROM dead_letter_queue GROUP BY job_id
);
DELETE FROM error_queue
WHERE id NOT IN (
    SELECT MIN(id) FROM error_queue GROUP BY job_id
);
)sql";

constexpr std::string_view kGetSetting = "SELECT value FROM settings WHERE key = ?1";
constexpr std::string_view kSetSetting = R"sql(INSERT INTO settings(key, value) VALUES(?1, ?2)
ON CONFLICT(key) DO UPDATE SET value = excluded.value)sql";

bool is_plain_file_name(const std::string& name) {
    // SQLite reads "file:..." as a URI, and these two names are no file at all.
    return !name.empty() && name != ":memory:" && name.rfind("file:", 0) != 0;
}

// The file holds the device token. Creating it owner-only here, before SQLite
// touches it, keeps it so from its first byte whatever the umask (the process
// umask itself is left alone: changing it would race with every other thread
// that creates files). SQLite gives the -wal and -shm files it creates the
// permission bits of the database file, fixing them up past the umask as well.
// When the file cannot be made (no directory, no right), SQLite's own open
// reports why.
// SQLite refuses a symbolic link at the name itself (SQLITE_OPEN_NOFOLLOW), but
// also one anywhere on the way to it, such as a home folder reached through a
// link. The folder is therefore resolved here, so that only the name is checked.
std::filesystem::path resolve_folder(const std::filesystem::path& path) {
    std::error_code ec;
    const auto folder = std::filesystem::canonical(
        path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path(), ec);
    return ec ? path : folder / path.filename();
}

}  // namespace

Expected<Database> open_database(const std::filesystem::path& path) {
    if (path.native().find(std::filesystem::path::value_type{}) != std::string::npos) {
        return Error("database path contains a NUL character");
    }
    // SQLite takes file names as UTF-8 on every platform.
    const std::optional<std::string> utf8_name = files::utf8_path(path);
    if (!utf8_name) {
        return Error("database path is not valid UTF-8");
    }
    const std::string& name = *utf8_name;
    std::string open_name = name;
    int nofollow = 0;
    if (is_plain_file_name(name)) {
        // A link planted in its place would have SQLite write, and us change the
        // mode of, whatever it points at.
        if (files::is_link(path)) {
            return Error(name + " is a symbolic link",
                         static_cast<int>(std::errc::too_many_symbolic_link_levels));
        }
        const std::filesystem::path resolved = resolve_folder(path);
        open_name = files::utf8_path(resolved).value_or(name);
        nofollow = SQLITE_OPEN_NOFOLLOW;  // also against a link planted from now on
        (void)files::create_owner_only(resolved);
    }

    // No per-connection mutex: the caller's lock serialises every use. Extended
    // result codes from the open itself on, so that even its failure is exact.
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(open_name.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                 SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE | nofollow,
                             nullptr);
    if (raw == nullptr) {
        return Error(sqlite3_errstr(rc), rc);
    }
    sqlite::Connection connection(raw);  // closes the connection on every failure below
    if (rc != SQLITE_OK) {
        return connection.last_error();
    }
    sqlite3_busy_timeout(raw, 5000);

    if (const char* file = sqlite3_db_filename(raw, "main"); file != nullptr && *file != '\0') {
        std::string main_file(file);
        for (const char* suffix : {"", "-wal", "-shm"}) {
            // A file made before (by hand, by a copy) may be open to others.
            files::drop_group_and_other_access(files::path_from_utf8(main_file + suffix));
        }
    }

    TRY(connection.execute_batch(kSchemaBatch));
    TRY(connection.execute_batch(kDeduplicationBatch));
    const char* file = sqlite3_db_filename(raw, "main");
    Database db = DatabaseAccess::make(std::move(connection));
    if (file != nullptr && *file != '\0' && is_plain_file_name(name)) {
        DatabaseAccess::reserve(db).path = files::path_from_utf8(std::string(file) + ".reserve");
        (void)restore_reserve(db);
    }
    return db;
}

Expected<std::optional<std::string>> get_setting(Database& db, std::string_view key) {
    auto stmt = TRY(sqlite::Statement::prepare(DatabaseAccess::connection(db), kGetSetting));
    TRY(stmt.bind(1, key));
    if (!TRY(stmt.step())) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(TRY(stmt.read_text(0)));
}

Expected<void> set_setting(Database& db, std::string_view key, std::string_view value) {
    auto stmt = TRY(sqlite::Statement::prepare(DatabaseAccess::connection(db), kSetSetting));
    TRY(stmt.bind(1, key));
    TRY(stmt.bind(2, value));
    TRY(stmt.execute());
    return {};
}

}  // namespace tarvio::queue
