/*
 * Opens the SQLite database behind a unique_ptr whose deleter calls sqlite3_close_v2. It then sets
 * extended error codes, a busy timeout and write-ahead logging before handing the handle back.
 */
#include "shell/interim_store.h"

#include <sqlite3.h>

namespace tarvio::shell {

void SqliteCloser::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

Expected<Database> open_database(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(
        path.c_str(), &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        nullptr);
    // Wrapped before rc is checked, because sqlite3_open_v2 can return a handle even on failure,
    // and that handle must still be closed.
    Database db(raw);
    if (rc != SQLITE_OK) {
        return Error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc), rc);
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    char* message = nullptr;
    if (sqlite3_exec(raw, "PRAGMA journal_mode=WAL;", nullptr, nullptr, &message) != SQLITE_OK) {
        // The message is copied into the Error before sqlite3_free releases it.
        Error error(message ? message : sqlite3_errmsg(raw), sqlite3_extended_errcode(raw));
        sqlite3_free(message);
        return error;
    }
    return db;
}

}  // namespace tarvio::shell
