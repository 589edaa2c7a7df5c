// The store's files on POSIX: owner-only modes past the umask, and links planted
// at its names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "queue/sqlite_fixture.h"
#include "queue/store.h"
#include "support/posix/file_modes.h"
#include "support/temp_dir.h"

namespace tarvio::queue {
namespace {

using test::add_job;
using test::file_text;
using test::open_ok;

// Stats the file, following links, and keeps the permission bits, including setuid, setgid and
// sticky. If stat fails, the test is marked failed and the zeroed struct gives 0.
mode_t permissions(const std::filesystem::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st.st_mode & 07777;
}

TEST(OpenDatabase, DatabaseAndItsWalFilesAreOwnerOnly) {
    struct Case {
        std::string name;
        mode_t umask;
        std::optional<mode_t> existing_mode;  // a file that was there before
    };
    // Every case expects 0600 whatever the umask. Umask 0277 would leave the owner without write,
    // 000 would leave group and others read-write, and a file made beforehand at 0644 has to be
    // narrowed by the open.
    for (const Case& c : {
             Case{"umask 022", 022, std::nullopt},
             Case{"umask 000", 0, std::nullopt},
             Case{"umask 077", 077, std::nullopt},
             Case{"umask 277 takes the owner's write bit", 0277, std::nullopt},
             Case{"existing file open to all", 022, 0644},
         }) {
        SCOPED_TRACE(c.name);
        tarvio::test::TempDir dir;
        auto path = dir / "agent.db";
        tarvio::test::UmaskScope mask(c.umask);
        if (c.existing_mode) {
            // The empty file is created and widened before the store first opens it, so the open
            // meets an existing file rather than creating one.
            std::ofstream(path).close();
            ::chmod(path.c_str(), *c.existing_mode);
        }
        Database db = open_ok(path);
        // Writing a job makes the -wal and -shm files appear, so their modes can be checked while
        // the store is still open.
        add_job(db, 1);  // the -wal and -shm exist while the store is open
        for (const char* suffix : {"", "-wal", "-shm"}) {
            auto file = dir.path() / ("agent.db" + std::string(suffix));
            EXPECT_EQ(permissions(file), 0600u) << file;
        }
    }
}

// Each pass plants one link, at one of the three names, pointing at a file outside the store.
// Whatever the open does, that file's text and its 0644 mode must come out unchanged.
TEST(OpenDatabase, LinksPlantedAtItsNamesAreNeverFollowed) {
    for (const std::string linked : {"agent.db", "agent.db-wal", "agent.db-shm"}) {
        SCOPED_TRACE(linked);
        tarvio::test::TempDir dir;
        const auto victim = dir / "victim";
        std::ofstream(victim) << "precious";
        ::chmod(victim.c_str(), 0644);
        // For the -wal and -shm names a real store is made first and left at 0644. The next open
        // then has a mode to tighten, and it would reach the victim if it followed the link.
        if (linked != "agent.db") {
            open_ok(dir / "agent.db");  // an existing store, open to others
            ::chmod((dir / "agent.db").c_str(), 0644);
        }
        // Clears whatever file an earlier open left at that name; remove does not throw when
        // nothing is there.
        std::filesystem::remove(dir / linked);
        std::filesystem::create_symlink(victim, dir / linked);

        auto db = open_database(dir / "agent.db");
        if (linked == "agent.db") {
            ASSERT_FALSE(db);
            EXPECT_EQ(db.error().display(), (dir / "agent.db").string() + " is a symbolic link");
        } else if (db) {
            add_job(*db, 1);  // SQLite refuses the link, or puts a file of its own there
        }
        EXPECT_EQ(file_text(victim), "precious");
        EXPECT_EQ(permissions(victim), 0644u);
    }
}

// Only the last name is refused. A directory symlink on the way is followed, and the mode is
// checked at the real path behind it.
TEST(OpenDatabase, AFolderReachedThroughALinkIsFine) {
    tarvio::test::TempDir dir;
    std::filesystem::create_directories(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "home");
    Database db = open_ok(dir / "home" / "agent.db");
    add_job(db, 1);
    EXPECT_EQ(permissions(dir / "real" / "agent.db"), 0600u);
}

}  // namespace
}  // namespace tarvio::queue
