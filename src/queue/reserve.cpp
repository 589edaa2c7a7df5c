// The store's reserve: a file of allocated blocks beside agent.db that is given
// back to the file system when a record cannot be written for lack of space.
#include <sqlite3.h>

#include <filesystem>
#include <system_error>

#include "common/files.h"
#include "queue/database_access.h"
#include "queue/store.h"

namespace tarvio::queue {

bool is_out_of_space(const Error& error) {
    return error.code() && (*error.code() & 0xff) == SQLITE_FULL;
}

bool has_reserve(Database& db) {
    return DatabaseAccess::reserve(db).held;
}

bool restore_reserve(Database& db) {
    Reserve& reserve = DatabaseAccess::reserve(db);
    if (reserve.held || reserve.path.empty()) {
        return reserve.held;
    }
    // A new reserve needs as much room again beside it, or it would take the last
    // of the disk from the store itself.
    reserve.held = files::hold_room(reserve.path, kReserveBytes, kReserveBytes);
    return reserve.held;
}

bool make_room(Database& db) {
    Reserve& reserve = DatabaseAccess::reserve(db);
    std::error_code ignored;
    const bool released = reserve.held && std::filesystem::remove(reserve.path, ignored);
    if (released) {
        reserve.held = false;
    }
    // What the log holds goes into the database file (whose growth the reserve
    // pays for), and the log's own blocks go back to the file system.
    (void)DatabaseAccess::connection(db).execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
    return released;
}

}  // namespace tarvio::queue
