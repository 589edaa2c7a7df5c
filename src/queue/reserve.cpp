// The store's reserve: a file of allocated blocks beside agent.db that is given
// back to the file system when a record cannot be written for lack of space.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "queue/database_access.h"
#include "queue/store.h"

namespace tarvio::queue {
namespace {

bool has_room_for_reserve(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) {
        return false;
    }
    const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    return free >= 2 * kReserveBytes;
}

// A file whose blocks are all allocated: a sparse one would reserve nothing.
bool allocated_in_full(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kReserveBytes &&
           static_cast<std::uint64_t>(st.st_blocks) * 512 >= kReserveBytes;
}

}  // namespace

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
    const int fd = ::open(reserve.path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // One kept from the last run holds its room already; a new one needs room
    // beside it, or it would take the last of the disk from the store itself.
    reserve.held = allocated_in_full(fd) ||
                   (has_room_for_reserve(reserve.path) &&
                    ::posix_fallocate(fd, 0, static_cast<off_t>(kReserveBytes)) == 0);
    ::close(fd);
    if (!reserve.held) {
        ::unlink(reserve.path.c_str());
    }
    return reserve.held;
}

bool make_room(Database& db) {
    Reserve& reserve = DatabaseAccess::reserve(db);
    const bool released = reserve.held && ::unlink(reserve.path.c_str()) == 0;
    if (released) {
        reserve.held = false;
    }
    // What the log holds goes into the database file (whose growth the reserve
    // pays for), and the log's own blocks go back to the file system.
    (void)DatabaseAccess::connection(db).execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
    return released;
}

}  // namespace tarvio::queue
