// Opening agent.db, its schema and start-up clean-up, the file's protection, the
// ways a file can be unusable, and the settings table; all on real files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "queue/store.h"
#include "sqlite_fixture.h"
#include "support/temp_dir.h"

namespace tarvio::queue {
namespace {

using test::add_job;
using test::file_text;
using test::open_ok;
using test::RawDb;
using test::Row;

// Ordered by name, so two listings of the same schema compare equal row for row.
const std::string kMasterQuery =
    "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name";

TEST(OpenDatabase, FreshFileIsInWalModeWithExactlyTheSchema) {
    tarvio::test::TempDir dir;
    auto path = dir / "agent.db";
    Database db = open_ok(path);
    ASSERT_TRUE(std::filesystem::exists(path));

    // journal_mode is read through a separate connection; WAL mode is stored in the file itself,
    // so any connection sees it.
    RawDb raw(path);
    EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
    // sqlite_sequence (for AUTOINCREMENT) and the primary key's index are SQLite's own.
    std::vector<Row> expected = {
        {"table", "dead_letter_queue", "dead_letter_queue",
         "CREATE TABLE dead_letter_queue(\n"
         "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
         "    job_id INTEGER NOT NULL,\n"
         "    base64 TEXT NOT NULL,\n"
         "    copies INTEGER NOT NULL DEFAULT 1,\n"
         "    dest_type TEXT NOT NULL,\n"
         "    dest_host TEXT,\n"
         "    dest_port INTEGER,\n"
         "    dest_queue TEXT,\n"
         "    retry_count INTEGER NOT NULL DEFAULT 0,\n"
         "    last_error TEXT NOT NULL,\n"
         "    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
         "    last_retry_at TEXT\n"
         ")"},
        {"table", "error_queue", "error_queue",
         "CREATE TABLE error_queue(\n"
         "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
         "    job_id INTEGER NOT NULL,\n"
         "    base64 TEXT NOT NULL,\n"
         "    copies INTEGER NOT NULL DEFAULT 1,\n"
         "    dest_type TEXT NOT NULL,\n"
         "    dest_host TEXT,\n"
         "    dest_port INTEGER,\n"
         "    dest_queue TEXT,\n"
         "    cycle_count INTEGER NOT NULL DEFAULT 0,\n"
         "    total_retries INTEGER NOT NULL DEFAULT 0,\n"
         "    last_error TEXT NOT NULL,\n"
         "    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
         "    last_moved_at TEXT\n"
         ")"},
        {"index", "idx_dlq_retry", "dead_letter_queue",
         "CREATE INDEX idx_dlq_retry\nON dead_letter_queue(retry_count, created_at)"},
        {"index", "idx_error_cycle", "error_queue",
         "CREATE INDEX idx_error_cycle\nON error_queue(cycle_count, created_at)"},
        {"table", "settings", "settings",
         "CREATE TABLE settings(\n    key   TEXT PRIMARY KEY,\n    value TEXT NOT NULL\n)"},
        {"index", "sqlite_autoindex_settings_1", "settings", "NULL"},
        {"table", "sqlite_sequence", "sqlite_sequence", "CREATE TABLE sqlite_sequence(name,seq)"},
    };
    // The stored CREATE text is compared character for character, so any change of whitespace or
    // column order in the store's schema must be mirrored here.
    EXPECT_EQ(raw.rows(kMasterQuery), expected);
    for (const char* table : {"settings", "dead_letter_queue", "error_queue"}) {
        EXPECT_EQ(raw.value(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
    }
}

TEST(OpenDatabase, FetchesUseTheirIndexes) {
    tarvio::test::TempDir dir;
    Database db = open_ok(dir / "agent.db");
    RawDb raw(dir / "agent.db");
    // Neither a full scan nor a sort for the order of the two fetches.
    struct Case {
        std::string query;
        std::string index;
    };
    for (const Case& c : {
             Case{"SELECT * FROM dead_letter_queue WHERE retry_count < 5 "
                  "ORDER BY retry_count ASC, created_at ASC LIMIT 10",
                  "idx_dlq_retry"},
             Case{"SELECT * FROM error_queue WHERE cycle_count < 5 "
                  "ORDER BY cycle_count ASC, created_at ASC LIMIT 10",
                  "idx_error_cycle"},
         }) {
        std::string plan;
        // Each plan row ends with its detail text; joining the rows lets one search cover both the
        // index use and any sort step.
        for (const Row& row : raw.rows("EXPLAIN QUERY PLAN " + c.query)) {
            plan += row.back() + "\n";
        }
        EXPECT_NE(plan.find("INDEX " + c.index + " ("), std::string::npos) << plan;
        // SQLite reports a TEMP B-TREE when it has to sort, which would mean the index did not
        // supply the order.
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    }
}

TEST(OpenDatabase, SecondOpenKeepsEverythingButDuplicateQueueRows) {
    tarvio::test::TempDir dir;
    auto path = dir / "agent.db";
    std::vector<Row> schema;
    {
        Database db = open_ok(path);
        ASSERT_TRUE(set_setting(db, "paired", "true"));
        ASSERT_TRUE(set_setting(db, "device_token", "tok-123"));
        // Job 7 goes in twice, as dead-letter rows 1 and 3. add_to_dlq accepts the repeat, and
        // only the next open removes it.
        for (std::uint64_t job : {7, 8, 7, 9}) {
            add_job(db, job);
        }
        RawDb raw(path);
        // Error rows are planted with ids out of order: job 9 holds ids 2 and 6, and job 7 is also
        // in the dead letter queue.
        raw.exec(
            "INSERT INTO error_queue(id, job_id, base64, dest_type, last_error) VALUES"
            " (2, 9, 'a', 'Raw9100', 'e'), (6, 9, 'b', 'Raw9100', 'e'),"
            " (1, 7, 'c', 'Raw9100', 'e'), (3, 11, 'd', 'Raw9100', 'e')");
        // The schema is captured before the reopen, so the test shows that start-up clean-up
        // changes no table or index.
        schema = raw.rows(kMasterQuery);
    }
    Database db = open_ok(path);
    RawDb raw(path);
    EXPECT_EQ(raw.rows(kMasterQuery), schema);
    EXPECT_EQ(raw.rows("SELECT key, value FROM settings ORDER BY key"),
              (std::vector<Row>{{"device_token", "tok-123"}, {"paired", "true"}}));
    // Of job 7's rows 1 and 3, only the lower id stays. Ids are not renumbered, so job 9 keeps 4.
    EXPECT_EQ(raw.rows("SELECT id, job_id FROM dead_letter_queue ORDER BY id"),
              (std::vector<Row>{{"1", "7"}, {"2", "8"}, {"4", "9"}}));
    // Job 9 keeps id 2 and loses 6. Job 7 keeps id 1 even though the dead letter queue also holds
    // job 7, because duplicates are counted within one table.
    EXPECT_EQ(raw.rows("SELECT id, job_id, base64 FROM error_queue ORDER BY id"),
              (std::vector<Row>{{"1", "7", "c"}, {"2", "9", "a"}, {"3", "11", "d"}}));
    EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
}

TEST(OpenDatabase, DeduplicationKeepsTheLowestIdOfEachJobPerTable) {
    tarvio::test::TempDir dir;
    auto path = dir / "agent.db";
    { Database db = open_ok(path); }
    {
        RawDb raw(path);
        // Job 7 holds dead-letter ids 3 and 5, and it also has one error row, which must survive
        // because it is the only one in its table.
        raw.exec(
            "INSERT INTO dead_letter_queue(id, job_id, base64, dest_type, last_error) VALUES"
            " (3, 7, 'x', 'Raw9100', 'e'), (5, 7, 'y', 'Raw9100', 'e'),"
            " (4, 8, 'z', 'Raw9100', 'e');"
            "INSERT INTO error_queue(id, job_id, base64, dest_type, last_error) VALUES"
            " (1, 7, 'w', 'Raw9100', 'e')");
    }
    Database db = open_ok(path);
    RawDb raw(path);
    EXPECT_EQ(raw.rows("SELECT id, job_id FROM dead_letter_queue ORDER BY id"),
              (std::vector<Row>{{"3", "7"}, {"4", "8"}}));
    EXPECT_EQ(raw.rows("SELECT id, job_id FROM error_queue"), (std::vector<Row>{{"1", "7"}}));
}

TEST(OpenDatabase, RowIdsAreNeverReused) {
    tarvio::test::TempDir dir;
    auto path = dir / "agent.db";
    auto dlq_ids = [&] {
        RawDb raw(path);
        return raw.rows("SELECT id FROM dead_letter_queue ORDER BY id");
    };
    auto error_ids = [&] {
        RawDb raw(path);
        return raw.rows("SELECT id FROM error_queue ORDER BY id");
    };
    {
        Database db = open_ok(path);
        add_job(db, 1);
        add_job(db, 2);
        add_job(db, 3);
        ASSERT_TRUE(delete_dlq_job(db, 3));
        // AUTOINCREMENT keeps the highest id ever used in sqlite_sequence, so after id 3 is
        // deleted the next row gets 4, not 3.
        add_job(db, 4);
        EXPECT_EQ(dlq_ids(), (std::vector<Row>{{"1"}, {"2"}, {"4"}}));

        // The error queue counts on its own: rows 1 and 2, then 2 goes.
        auto jobs = fetch_dlq_jobs(db, 5, 10);
        ASSERT_TRUE(jobs);
        // Each move takes the row out of the dead letter queue, which is why dlq_ids is empty once
        // all three have moved.
        ASSERT_TRUE(move_dlq_to_error_queue(db, jobs->at(0)));
        ASSERT_TRUE(move_dlq_to_error_queue(db, jobs->at(1)));
        ASSERT_TRUE(delete_error_job(db, 2));
        // The error queue's highest id so far is 2, so after 2 is deleted this move gets 3.
        ASSERT_TRUE(move_dlq_to_error_queue(db, jobs->at(2)));
        EXPECT_EQ(error_ids(), (std::vector<Row>{{"1"}, {"3"}}));
        EXPECT_EQ(dlq_ids(), std::vector<Row>{});
    }
    // Also across a restart, with both tables empty.
    Database db = open_ok(path);
    ASSERT_TRUE(delete_error_job(db, 1));
    ASSERT_TRUE(delete_error_job(db, 3));
    // sqlite_sequence survived the restart holding 4 for the dead letter queue, so the next row
    // gets 5 even though both tables are empty.
    add_job(db, 5);
    EXPECT_EQ(dlq_ids(), (std::vector<Row>{{"5"}}));
}

// An open that fails reports SQLite's own error and leaves the file as it was.
TEST(OpenDatabase, UnusableFilesFailWithSqlitesError) {
    struct Case {
        std::string name;
        // Prepares the directory and gives the name to open.
        std::function<std::string(const std::filesystem::path& dir)> setup;
        // The expected primary result code; the extended bits are masked off before comparing.
        int code;
        std::string message;
    };
    auto garbage_file = [](const std::filesystem::path& dir) {
        // 8192 bytes of text that do not start with SQLite's header string.
        std::ofstream(dir / "agent.db") << std::string(8192, 'x');
        return (dir / "agent.db").string();
    };
    auto store_with_rows = [](const std::filesystem::path& dir) {
        Database db = open_ok(dir / "agent.db");
        add_job(db, 42);
        EXPECT_TRUE(set_setting(db, "paired", "true"));
        return (dir / "agent.db").string();
    };
    std::vector<Case> cases = {
        {"text file", garbage_file, SQLITE_NOTADB, "file is not a database"},
        {"header destroyed",
         [&](const std::filesystem::path& dir) {
             auto name = store_with_rows(dir);
             // The first 16 bytes of a SQLite file are its header string; overwriting them makes
             // SQLite reject the file as not a database.
             test::overwrite_bytes(name, 0, 16, '\x7f');
             return name;
         },
         SQLITE_NOTADB, "file is not a database"},
        {"schema page destroyed",
         [&](const std::filesystem::path& dir) {
             auto name = store_with_rows(dir);
             // Offset 100 skips the file header, and the 3996 bytes after it fill the rest of the
             // first 4096-byte page, which holds the schema table. SQLite therefore reports a
             // damaged database rather than a foreign file.
             test::overwrite_bytes(name, 100, 3996, '\xff');
             return name;
         },
         SQLITE_CORRUPT, "database disk image is malformed"},
        {"missing directory",
         [](const std::filesystem::path& dir) { return (dir / "absent" / "agent.db").string(); },
         SQLITE_CANTOPEN, "unable to open database file"},
        {"path is a directory",
         [](const std::filesystem::path& dir) {
             std::filesystem::create_directory(dir / "agent.db");
             return (dir / "agent.db").string();
         },
         SQLITE_CANTOPEN, "unable to open database file"},
        {"read-only",
         [&](const std::filesystem::path& dir) {
             // A URI filename with mode=ro: the file opens, but the store's first write while
             // opening fails with SQLITE_READONLY.
             return "file:" + store_with_rows(dir) + "?mode=ro";
         },
         SQLITE_READONLY, "attempt to write a readonly database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarvio::test::TempDir dir;
        std::string name = c.setup(dir.path());
        // Captured after setup, so the comparison at the end shows the failed open wrote nothing;
        // a case with no file compares "(no file)" with itself.
        std::string before = file_text(dir / "agent.db");

        auto db = open_database(name);
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().display(), c.message);
        // The primary code: how SQLite extends it differs by platform (Windows
        // says SQLITE_CANTOPEN_ISDIR for a folder, Linux SQLITE_CANTOPEN).
        ASSERT_TRUE(db.error().code());
        EXPECT_EQ(*db.error().code() & 0xff, c.code);
        EXPECT_EQ(file_text(dir / "agent.db"), before);
    }
}

TEST(OpenDatabase, ReadOnlyFileLosesNothing) {
    tarvio::test::TempDir dir;
    auto path = dir / "agent.db";
    {
        Database db = open_ok(path);
        add_job(db, 42);
    }
    // The failed read-only open must not remove or rewrite the row, and the normal open that
    // follows still counts it.
    ASSERT_FALSE(open_database("file:" + path.string() + "?mode=ro"));
    Database db = open_ok(path);
    auto count = count_dlq(db);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 1);
}

TEST(OpenDatabase, BadPathsFailBeforeSqliteSeesThem) {
    struct Case {
        std::string name;
        std::filesystem::path file;
        std::string message;
    };
    // No Unicode: bytes that are no UTF-8 in a POSIX name, an unpaired surrogate
    // in a Windows one.
    std::filesystem::path not_unicode;
    if constexpr (sizeof(std::filesystem::path::value_type) == 1) {
        not_unicode = std::string("agent\xff.db");
    } else {
        not_unicode = std::wstring(L"agent\xD800.db");
    }
    for (const Case& c : {
             Case{"NUL",
                  std::filesystem::path::string_type(std::filesystem::path("agent.db").native() +
                                                     std::filesystem::path::value_type{} +
                                                     std::filesystem::path("x").native()),
                  "database path contains a NUL character"},
             Case{"not Unicode", not_unicode, "database path is not valid UTF-8"},
         }) {
        SCOPED_TRACE(c.name);
        tarvio::test::TempDir dir;
        auto db = open_database(dir / c.file);
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().display(), c.message);
        // No SQLite code is attached, because these paths are rejected before SQLite is called;
        // the empty directory shows that no file was made.
        EXPECT_EQ(db.error().code(), std::nullopt);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

TEST(OpenDatabase, CorruptTableFailsItsStatementsWithSqlitesError) {
    tarvio::test::TempDir dir;
    auto path = dir / "agent.db";
    std::uint64_t settings_page = 0;
    {
        Database db = open_ok(path);
        ASSERT_TRUE(set_setting(db, "paired", "true"));
        RawDb raw(path);
        // rootpage is the 1-based page number of the settings table's root. With 4096-byte pages
        // that page starts at (rootpage - 1) * 4096, so rootpage 4 starts at byte 12288.
        settings_page =
            std::stoull(raw.value("SELECT rootpage FROM sqlite_master "
                                  "WHERE name = 'settings'"));
    }
    test::overwrite_bytes(path, (settings_page - 1) * 4096, 4096, '\xff');

    // The queues are whole, so the store opens; the settings cannot be read.
    Database db = open_ok(path);
    auto value = get_setting(db, "paired");
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().display(), "database disk image is malformed");
    EXPECT_EQ(value.error().code(), SQLITE_CORRUPT);
    auto written = set_setting(db, "paired", "false");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code(), SQLITE_CORRUPT);
    // Writes to a queue table still succeed, because the damage is confined to the settings page.
    add_job(db, 1);
}

TEST(OpenDatabase, LockedFileFailsAStatementAfterFiveSeconds) {
    tarvio::test::TempDir dir;
    auto path = dir / "agent.db";
    Database db = open_ok(path);
    RawDb other(path);
    other.exec("BEGIN IMMEDIATE");  // holds the write lock

    auto start = std::chrono::steady_clock::now();
    // The write waits out the store's busy timeout before it gives up.
    auto written = set_setting(db, "paired", "true");
    auto waited = std::chrono::steady_clock::now() - start;

    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), "database is locked");
    EXPECT_EQ(written.error().code(), SQLITE_BUSY);
    // The bounds leave room for timer slack on either side of the five-second wait.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::seconds(8));

    other.exec("ROLLBACK");
    // Once the lock is released, the same connection writes normally, so a busy failure leaves it
    // usable.
    ASSERT_TRUE(set_setting(db, "paired", "true"));
    auto value = get_setting(db, "paired");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, "true");
}

TEST(OpenDatabase, MovedConnectionStaysUsable) {
    tarvio::test::TempDir dir;
    Database first = open_ok(dir / "agent.db");
    // Move construction hands over the open connection, and the write through second goes to
    // agent.db.
    Database second = std::move(first);
    ASSERT_TRUE(set_setting(second, "uuid", "B-1"));
    Database third = open_ok(dir / "other.db");
    third = std::move(second);  // closes other.db's connection, takes agent.db's
    auto value = get_setting(third, "uuid");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, "B-1");
}

// Settings ----------------------------------------------------------------------

class Settings : public ::testing::Test {
protected:
    tarvio::test::TempDir m_dir;
    // m_db is declared after m_dir, so the directory exists before the store opens, and it
    // outlives the store when the fixture is destroyed.
    Database m_db = open_ok(m_dir / "agent.db");

    std::optional<std::string> get(std::string_view key) {
        auto value = get_setting(m_db, key);
        EXPECT_TRUE(value) << value.error().display();
        // On an error, the failure is recorded and nullopt is returned, so the caller's comparison
        // also fails with a readable value.
        return value ? *value : std::nullopt;
    }
    void set(std::string_view key, std::string_view value) {
        auto written = set_setting(m_db, key, value);
        EXPECT_TRUE(written) << written.error().display();
    }
};

TEST_F(Settings, AbsentKeyHasNoValueAndEmptyTextIsAValue) {
    EXPECT_EQ(get("device_token"), std::nullopt);
    // The empty key is an ordinary key: it is absent until written.
    EXPECT_EQ(get(""), std::nullopt);
    set("device_token", "");
    // An empty value is stored and read back as "", which is distinct from an absent key.
    EXPECT_EQ(get("device_token"), "");
    set("", "empty key");
    EXPECT_EQ(get(""), "empty key");
}

TEST_F(Settings, WritesInsertOrReplaceOneRowPerExactKey) {
    struct Write {
        std::string key;
        std::string value;
    };
    for (const Write& w : {
             Write{"paired", "true"},
             Write{"paired", "false"},
             Write{"Paired", "true"},  // another key: keys compare byte for byte
             Write{"last_ack_job_id", "18446744073709551615"},
             Write{"x'); DROP TABLE settings; --", "it's \"quoted\""},
             Write{"türkçe", "çğıöşü ÇĞİÖŞÜ"},
         }) {
        set(w.key, w.value);
    }
    // paired was written twice and keeps only the second value.
    EXPECT_EQ(get("paired"), "false");
    EXPECT_EQ(get("Paired"), "true");
    EXPECT_EQ(get("PAIRED"), std::nullopt);
    // The largest 64-bit unsigned value comes back digit for digit, because values are stored as
    // text.
    EXPECT_EQ(get("last_ack_job_id"), "18446744073709551615");
    // The key went in as a bound value: it is stored verbatim, and the settings table still
    // exists.
    EXPECT_EQ(get("x'); DROP TABLE settings; --"), "it's \"quoted\"");
    EXPECT_EQ(get("türkçe"), "çğıöşü ÇĞİÖŞÜ");
    RawDb raw(m_dir / "agent.db");
    // Six writes produce five distinct keys, because the second paired write replaced the first
    // row.
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM settings"), "5");
}

TEST_F(Settings, ValueThatIsNotTextFailsOnlyItsOwnKey) {
    set("paired", "true");
    RawDb raw(m_dir / "agent.db");
    // Rows planted without going through the store: a BLOB, text whose one byte is not a complete
    // UTF-8 sequence, and an integer.
    raw.exec(
        "INSERT INTO settings VALUES ('blob', X'00FF'), ('bad_utf8', CAST(X'C3' AS TEXT)),"
        " ('number', 12)");
    struct Case {
        std::string key;
        std::string message;
    };
    for (const Case& c : {
             Case{"blob", "column 0 (value): expected TEXT, found BLOB"},
             Case{"bad_utf8", "column 0 (value): text is not valid UTF-8"},
         }) {
        auto value = get_setting(m_db, c.key);
        ASSERT_FALSE(value) << c.key;
        EXPECT_EQ(value.error().display(), c.message);
        // These are checks made when the value is read, not SQLite errors, so no code is attached.
        EXPECT_EQ(value.error().code(), std::nullopt);
    }
    EXPECT_EQ(get("number"), "12");  // the column's TEXT affinity stored it as text
    // The bad rows spoil only their own lookups, and other keys still read normally.
    EXPECT_EQ(get("paired"), "true");
}

}  // namespace
}  // namespace tarvio::queue
