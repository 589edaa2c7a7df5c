// The dead letter queue and the error queue on a real file, with SQLite's clock
// standing still so that timestamps and ages can be checked to the second.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "queue/store.h"
#include "sqlite_fixture.h"
#include "support/temp_dir.h"

namespace tarvio::queue {
namespace {

using test::RawDb;
using test::Row;

// Every timestamp the store writes in these tests reads as this value: created_at of added rows,
// last_retry_at after a bump and last_moved_at after a move back.
constexpr const char* kNow = "2024-05-10 12:00:00";

class Queues : public ::testing::Test {
public:
    // The VFS is registered and the clock frozen before the store opens, because the VFS is picked
    // by name in the URI at open time. A second, raw connection on the same file then plants rows
    // and reads tables around the store. A fatal failure here keeps the test body from running.
    void SetUp() override {
        test::register_frozen_clock_vfs();
        test::freeze_sqlite_clock(kNow);
        auto db = open_database("file:" + path().string() + "?vfs=" + test::kFrozenClockVfs);
        ASSERT_TRUE(db) << db.error().display();
        m_db.emplace(std::move(db).value());
        m_raw.emplace(path());
    }

    std::filesystem::path path() const { return m_dir / "agent.db"; }
    Database& db() { return *m_db; }
    RawDb& raw() { return *m_raw; }

    void add(std::uint64_t job_id, std::string_view last_error = "refused") {
        auto added = add_to_dlq(db(), job_id, "aGk=", 2, "Raw9100", "10.0.0.5", 9100, std::nullopt,
                                last_error);
        ASSERT_TRUE(added) << added.error().display();
    }
    // Plants a row as another writer (or an older run) left it.
    void plant_dlq(std::uint64_t job_id, int retry_count, const std::string& created_at) {
        // copies and the retry and move timestamps are left out, so the table's defaults apply;
        // the move tests expect copies to read back as 1. created_at is spliced in as text, so
        // callers set each row's age and order.
        raw().exec(
            "INSERT INTO dead_letter_queue(job_id, base64, dest_type, dest_host, "
            "dest_port, retry_count, last_error, created_at) VALUES (" +
            std::to_string(job_id) + ", 'aGk=', 'Raw9100', 'h', 9100, " +
            std::to_string(retry_count) + ", 'e', '" + created_at + "')");
    }
    void plant_error(std::uint64_t job_id, int cycle_count, const std::string& created_at) {
        // Same as plant_dlq but for the error queue, with total_retries fixed at 5.
        raw().exec(
            "INSERT INTO error_queue(job_id, base64, dest_type, dest_host, dest_port, "
            "cycle_count, total_retries, last_error, created_at) VALUES (" +
            std::to_string(job_id) + ", 'aGk=', 'Raw9100', 'h', 9100, " +
            std::to_string(cycle_count) + ", 5, 'e', '" + created_at + "')");
    }
    // The defaults, 5 retries and 10 rows, are the limits most tests use. A failed fetch is
    // recorded as a non-fatal failure and yields an empty vector, so the caller's size checks fail
    // instead of reading an empty Expected.
    std::vector<DlqJob> fetch_dlq(std::uint32_t max_retries = 5, std::uint64_t limit = 10) {
        auto jobs = fetch_dlq_jobs(db(), max_retries, limit);
        EXPECT_TRUE(jobs) << jobs.error().display();
        return jobs ? *jobs : std::vector<DlqJob>{};
    }
    std::vector<ErrorJob> fetch_errors(std::uint32_t max_cycles = 4, std::uint64_t limit = 10) {
        auto jobs = fetch_error_jobs(db(), max_cycles, limit);
        EXPECT_TRUE(jobs) << jobs.error().display();
        return jobs ? *jobs : std::vector<ErrorJob>{};
    }

    tarvio::test::TempDir m_dir;
    std::optional<Database> m_db;
    std::optional<RawDb> m_raw;
};

template <typename Job>
std::vector<std::uint64_t> job_ids(const std::vector<Job>& jobs) {
    std::vector<std::uint64_t> ids;
    for (const Job& job : jobs) {
        ids.push_back(job.job_id);
    }
    return ids;
}

// Dead letter queue -------------------------------------------------------------

TEST_F(Queues, AddedJobIsFetchedAsWritten) {
    struct Case {
        std::string name;
        std::function<Expected<void>(Database&)> add;
        DlqJob expected;
    };
    // The expected ids run 1, 2, 3 even though each case deletes its row before the next add, so a
    // deleted row's id is not handed out again. A fresh row has retry count 0, created_at at kNow
    // and no last_retry_at.
    std::vector<Case> cases = {
        {"network printer",
         [](Database& d) {
             return add_to_dlq(d, 7, "aGVsbG8=", 3, "Raw9100", "192.168.1.50", 9101, std::nullopt,
                               "connect: refused");
         },
         {1, 7, "aGVsbG8=", 3, "Raw9100", "192.168.1.50", 9101, std::nullopt, 0, "connect: refused",
          kNow, std::nullopt}},
        {"named queue, no host or port",
         [](Database& d) {
             return add_to_dlq(d, 8, "", 0, "Queue", std::nullopt, std::nullopt, "Kitchen", "");
         },
         {2, 8, "", 0, "Queue", std::nullopt, std::nullopt, "Kitchen", 0, "", kNow, std::nullopt}},
        {"largest job id that SQLite can hold",
         [](Database& d) {
             // INT64_MAX passed as an unsigned job id still fits a signed 64-bit INTEGER, so it is
             // the largest id that round-trips.
             return add_to_dlq(d, INT64_MAX, "x", 1, "Raw9100", "h", 0, std::nullopt, "e");
         },
         {3, INT64_MAX, "x", 1, "Raw9100", "h", 0, std::nullopt, 0, "e", kNow, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto added = c.add(db());
        ASSERT_TRUE(added) << added.error().display();
        auto jobs = fetch_dlq();
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0], c.expected);
        // Removing the row keeps each case's fetch down to exactly one row.
        ASSERT_TRUE(delete_dlq_job(db(), jobs[0].id));
    }
}

TEST_F(Queues, UnsignedValuesAboveTheLargestIntegerFailBeforeTheStatementRuns) {
    // 2^63 is one past the largest INTEGER. The bind conversion refuses it before stepping, so the
    // error carries no SQLite code. An empty sqlite_sequence shows the insert never ran and no id
    // was used.
    auto added = add_to_dlq(db(), std::uint64_t{INT64_MAX} + 1, "x", 1, "Raw9100", "h", 9100,
                            std::nullopt, "e");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().display(),
              "conversion failure: parameter ?1 value 9223372036854775808 is above the largest "
              "INTEGER (2^63 - 1)");
    EXPECT_EQ(added.error().code(), std::nullopt);
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM dead_letter_queue"), "0");
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM sqlite_sequence"), "0");

    add(1);
    // Limits are bound the same way: a fetch limit of UINT64_MAX or 2^63 fails even with a row
    // present.
    for (auto fetched : {fetch_dlq_jobs(db(), 5, UINT64_MAX).has_value(),
                         fetch_error_jobs(db(), 5, std::uint64_t{1} << 63).has_value()}) {
        EXPECT_FALSE(fetched);
    }
    // A fetched record whose job_id is pushed past the INTEGER range makes the move fail, and
    // neither table changes: the row stays in the dead letter queue and nothing reaches the error
    // queue.
    DlqJob huge = fetch_dlq().at(0);
    huge.job_id = UINT64_MAX;
    EXPECT_FALSE(move_dlq_to_error_queue(db(), huge));
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM dead_letter_queue"), "1");
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM error_queue"), "0");
}

TEST_F(Queues, EmptyQueuesFetchNothingAndCountZero) {
    EXPECT_TRUE(fetch_dlq().empty());
    EXPECT_TRUE(fetch_errors().empty());
    EXPECT_EQ(*count_dlq(db()), 0);
    EXPECT_EQ(*count_error_queue(db()), 0);
    // Rows at or past the limit are not fetched, but counted.
    plant_dlq(1, 5, "2024-05-01 00:00:00");
    plant_dlq(2, 9, "2024-05-01 00:00:00");
    plant_error(3, 4, "2024-05-01 00:00:00");
    EXPECT_TRUE(fetch_dlq(5).empty());
    EXPECT_TRUE(fetch_errors(4).empty());
    EXPECT_EQ(*count_dlq(db()), 2);
    EXPECT_EQ(*count_error_queue(db()), 1);
}

// Fewest retries first, then oldest; the limit cuts the tail of that order.
TEST_F(Queues, DlqFetchOrdersByRetriesThenAgeAndHonoursLimits) {
    // job_id = the row's place in the fetch order; planted out of order.
    struct Planted {
        std::uint64_t job_id;
        int retry_count;
        const char* created_at;
    };
    for (const Planted& p : std::vector<Planted>{
             {9, 2, "2024-05-10 09:00:00"},
             {1, 0, "2024-05-10 08:00:00"},
             {5, 1, "2024-05-09 23:00:00"},
             {12, 4, "2024-05-01 00:00:00"},
             {2, 0, "2024-05-10 08:00:01"},
             {101, 5, "2024-01-01 00:00:00"},
             {6, 1, "2024-05-10 00:00:00"},
             {3, 0, "2024-05-10 11:00:00"},
             {10, 3, "2024-05-01 00:00:00"},
             {7, 1, "2024-05-10 11:59:59"},
             {4, 0, "2024-05-10 12:00:00"},
             {11, 3, "2024-05-10 00:00:00"},
             {8, 2, "2024-05-01 00:00:00"},
             {102, 7, "2024-01-01 00:00:00"},
         }) {
        plant_dlq(p.job_id, p.retry_count, p.created_at);
    }
    // Rows 8 and 9 share no order key; 8 is older, so it comes first.
    struct Case {
        std::uint32_t max_retries;
        std::uint64_t limit;
        std::vector<std::uint64_t> expected;
    };
    for (const Case& c : {
             // Only twelve rows have fewer than 5 retries, so limits 12 and 100 give the same
             // list. A max of 2 keeps retry counts 0 and 1, which are ids 1 to 7. A max of 8 also
             // reaches 101 (5 retries) and 102 (7 retries). A max of 0 admits no row, and a limit
             // of 0 returns none.
             Case{5, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
             Case{5, 12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
             Case{5, 100, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
             Case{2, 10, {1, 2, 3, 4, 5, 6, 7}},
             Case{1, 2, {1, 2}},
             Case{0, 10, {}},
             Case{5, 0, {}},
             Case{8, 20, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 101, 102}},
         }) {
        EXPECT_EQ(job_ids(fetch_dlq(c.max_retries, c.limit)), c.expected)
            << "max_retries " << c.max_retries << ", limit " << c.limit;
    }
}

TEST_F(Queues, DestPortKeepsTheLow16BitsOfTheStoredInteger) {
    struct Case {
        const char* stored;
        std::optional<std::uint16_t> read;
    };
    // The stored integer is cut to its low 16 bits. 65536 wraps to 0, 70000 = 65536 + 4464 gives
    // 4464, and -1, all ones, gives 65535. SQL NULL reads as no port, and both tables convert the
    // same way.
    for (const Case& c : {
             Case{"9100", 9100},
             Case{"65535", 65535},
             Case{"65536", 0},
             Case{"70000", 4464},
             Case{"-1", 65535},
             Case{"NULL", std::nullopt},
         }) {
        // Both tables are emptied, so each fetch sees exactly the one row planted for this case.
        raw().exec("DELETE FROM dead_letter_queue; DELETE FROM error_queue");
        plant_dlq(1, 0, "2024-05-10 00:00:00");
        plant_error(1, 0, "2024-05-10 00:00:00");
        // c.stored is spliced in as an SQL literal, so "NULL" sets the column to NULL rather than
        // to text.
        raw().exec(std::string("UPDATE dead_letter_queue SET dest_port = ") + c.stored +
                   "; UPDATE error_queue SET dest_port = " + c.stored);
        auto dlq = fetch_dlq();
        auto errors = fetch_errors();
        ASSERT_EQ(dlq.size(), 1u) << c.stored;
        ASSERT_EQ(errors.size(), 1u) << c.stored;
        EXPECT_EQ(dlq[0].dest_port, c.read) << c.stored;
        EXPECT_EQ(errors[0].dest_port, c.read) << c.stored;
    }
}

// One unreadable row fails every fetch that reaches it, and the rows read before
// it are not handed out either.
TEST_F(Queues, FetchGivesAllRowsOrNone) {
    struct Case {
        const char* table;
        const char* assignment;  // applied to the row that is fetched last
        std::string message;
    };
    // Column numbers count from the row id at 0, so job_id is 1 and copies is 3. copies and
    // total_retries must fit 0 to 4294967295, the unsigned 32-bit range. A value of the wrong type
    // fails, and so does text that is not valid UTF-8.
    for (const Case& c : std::vector<Case>{
             {"dead_letter_queue", "copies = -1",
              "column 3 (copies): integer -1 is outside 0 to 4294967295"},
             {"dead_letter_queue", "copies = 4294967296",
              "column 3 (copies): integer 4294967296 is outside 0 to 4294967295"},
             {"dead_letter_queue", "dest_port = 'abc'",
              "column 6 (dest_port): expected INTEGER, found TEXT"},
             {"dead_letter_queue", "job_id = -5", "column 1 (job_id): integer -5 is negative"},
             {"dead_letter_queue", "retry_count = 1.5",
              "column 8 (retry_count): expected INTEGER, found REAL"},
             {"dead_letter_queue", "base64 = X'6869'",
              "column 2 (base64): expected TEXT, found BLOB"},
             {"dead_letter_queue", "dest_host = CAST(X'FF' AS TEXT)",
              "column 5 (dest_host): text is not valid UTF-8"},
             {"dead_letter_queue", "last_retry_at = X'00'",
              "column 11 (last_retry_at): expected TEXT, found BLOB"},
             {"error_queue", "cycle_count = 2.5",
              "column 8 (cycle_count): expected INTEGER, found REAL"},
             {"error_queue", "total_retries = -1",
              "column 9 (total_retries): integer -1 is outside 0 to 4294967295"},
             {"error_queue", "dest_port = 'abc'",
              "column 6 (dest_port): expected INTEGER, found TEXT"},
             {"error_queue", "last_moved_at = CAST(X'C0AF' AS TEXT)",
              "column 12 (last_moved_at): text is not valid UTF-8"},
         }) {
        SCOPED_TRACE(std::string(c.table) + ": " + c.assignment);
        raw().exec("DELETE FROM dead_letter_queue; DELETE FROM error_queue");
        for (std::uint64_t job = 1; job <= 3; ++job) {
            // Seconds 01, 02 and 03 give job 3 the newest created_at at the same retry count, so
            // it is fetched last.
            plant_dlq(job, 0, "2024-05-10 00:00:0" + std::to_string(job));
            plant_error(job, 0, "2024-05-10 00:00:0" + std::to_string(job));
        }
        // Only job 3 is broken, so the fetch reads jobs 1 and 2 before it reaches that row.
        raw().exec(std::string("UPDATE ") + c.table + " SET " + c.assignment + " WHERE job_id = 3");

        std::optional<Error> failure;
        if (std::string(c.table) == "dead_letter_queue") {
            auto jobs = fetch_dlq_jobs(db(), 5, 10);
            ASSERT_FALSE(jobs);
            failure = jobs.error();
        } else {
            auto jobs = fetch_error_jobs(db(), 4, 10);
            ASSERT_FALSE(jobs);
            failure = jobs.error();
        }
        EXPECT_EQ(failure->display(), c.message);
        // These failures come from converting the columns, not from SQLite, so they carry no
        // SQLite code.
        EXPECT_EQ(failure->code(), std::nullopt);
        // A failing fetch deletes nothing.
        EXPECT_EQ(raw().value(std::string("SELECT COUNT(*) FROM ") + c.table), "3");
        // The rows before it are still there and can be fetched past it with a limit.
        EXPECT_EQ(std::string(c.table) == "dead_letter_queue" ? job_ids(fetch_dlq(5, 2))
                                                              : job_ids(fetch_errors(4, 2)),
                  (std::vector<std::uint64_t>{1, 2}));
    }
}

TEST_F(Queues, AddingAJobTwiceGivesTwoRowsUntilTheNextStart) {
    // job_id is not unique in the dead letter queue: the second add of job 7 makes a second row
    // with its own id.
    add(7);
    add(7);
    auto jobs = fetch_dlq();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_NE(jobs[0].id, jobs[1].id);
    EXPECT_EQ(*count_dlq(db()), 2);
}

TEST_F(Queues, BumpCountsOneFailureOnItsRowOnly) {
    // Both rows have 3 retries, so age orders them and job 1 comes first.
    plant_dlq(1, 3, "2024-05-01 00:00:00");
    plant_dlq(2, 3, "2024-05-02 00:00:00");
    auto before = fetch_dlq();
    ASSERT_EQ(before.size(), 2u);

    ASSERT_TRUE(bump_dlq_retry(db(), before[0].id, "timed out"));
    // Bumping an id that matches no row changes nothing and still counts as success.
    ASSERT_TRUE(bump_dlq_retry(db(), 999, "no such row"));  // nothing to change: no failure

    // The bumped row now comes after the other one.
    auto after = fetch_dlq();
    ASSERT_EQ(after.size(), 2u);
    // The bumped row differs from its fetched copy only in retry count, last error and
    // last_retry_at, which takes the frozen clock. With 4 retries it now sorts after job 2, which
    // has 3.
    DlqJob bumped = before[0];
    bumped.retry_count = 4;
    bumped.last_error = "timed out";
    bumped.last_retry_at = kNow;
    EXPECT_EQ(after[0], before[1]);
    EXPECT_EQ(after[1], bumped);
}

TEST_F(Queues, DeleteRemovesOnlyItsRowAndMissingIdsAreNoFailure) {
    add(1);
    add(2);
    auto jobs = fetch_dlq();
    // Deleting the same id twice, or an id that no row has, succeeds; only job 2's row is left.
    ASSERT_TRUE(delete_dlq_job(db(), jobs[0].id));
    ASSERT_TRUE(delete_dlq_job(db(), jobs[0].id));
    ASSERT_TRUE(delete_dlq_job(db(), -1));
    EXPECT_EQ(job_ids(fetch_dlq()), (std::vector<std::uint64_t>{2}));

    plant_error(3, 0, kNow);
    plant_error(4, 0, kNow);
    auto errors = fetch_errors();
    // Both error rows share cycle count and created_at; the test expects job 4 to be fetched
    // second and job 3 to remain.
    ASSERT_TRUE(delete_error_job(db(), errors[1].id));
    ASSERT_TRUE(delete_error_job(db(), errors[1].id));
    EXPECT_EQ(job_ids(fetch_errors()), (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(*count_error_queue(db()), 1);
}

// Both clean-ups, with the clock at 2024-05-10 12:00:00 and a limit of one day:
// a row exactly one day old stays, one second older goes.
TEST_F(Queues, CleanupDeletesRowsPastTheLimitAndOlderThanTheDays) {
    struct Planted {
        int count;  // retry_count or cycle_count
        const char* created_at;
        bool deleted;
    };
    // A row is deleted when its count is at or above 5 and it was created more than one day before
    // the frozen clock. That matches rows 0, 4 and 6, three in all.
    const std::vector<Planted> rows = {
        {5, "2024-05-08 12:00:00", true},   // at the limit, two days old
        {4, "2024-05-08 12:00:00", false},  // below the limit
        {6, "2024-05-10 11:00:00", false},  // an hour old
        {5, "2024-05-09 12:00:00", false},  // exactly one day old
        {5, "2024-05-09 11:59:59", true},   // one day and a second
        {5, "2024-05-09 12:00:01", false},  // a second short of a day
        {9, "2023-01-01 00:00:00", true},
    };
    struct Table {
        const char* name;
        std::function<void(Queues&, std::uint64_t, int, const char*)> plant;
        std::function<Expected<std::uint64_t>(Database&)> cleanup;
    };
    for (const Table& t : {
             Table{
                 "dead_letter_queue",
                 [](Queues&q, std::uint64_t job, int n, const char*at) { q.plant_dlq(job, n, at); },
                 [](Database&d) { return cleanup_dlq(d, 5, 1); }},
             Table{"error_queue",
                   [](Queues&q, std::uint64_t job, int n, const char*at) {
                       q.plant_error(job, n, at);
                   },
                   [](Database&d) { return cleanup_error_queue(d, 5, 1); }},
         }) {
        SCOPED_TRACE(t.name);
        std::vector<Row> kept;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // The row's index serves as its job id. Kept ids are written as text to match the rows
            // read back through the raw connection.
            t.plant(*this, i, rows[i].count, rows[i].created_at);
            if (!rows[i].deleted) {
                kept.push_back({std::to_string(i)});
            }
        }
        auto deleted = t.cleanup(db());
        ASSERT_TRUE(deleted) << deleted.error().display();
        EXPECT_EQ(*deleted, 3u);
        EXPECT_EQ(raw().rows(std::string("SELECT job_id FROM ") + t.name + " ORDER BY job_id"),
                  kept);
    }
    // More days reach fewer rows.
    raw().exec("DELETE FROM dead_letter_queue");
    plant_dlq(1, 5, "2024-05-08 12:00:00");
    plant_dlq(2, 5, "2024-05-07 11:59:59");
    // With three days the cutoff is 2024-05-07 12:00:00, so the row two days old stays and the one
    // three days and a second old goes. fetch_dlq(6) is needed because 5 retries are excluded at
    // the default limit of 5.
    EXPECT_EQ(*cleanup_dlq(db(), 5, 3), 1u);
    EXPECT_EQ(job_ids(fetch_dlq(6)), (std::vector<std::uint64_t>{1}));
}

TEST_F(Queues, MoveToErrorQueueCopiesTheRecordUnlessTheJobIsThere) {
    struct Case {
        std::string name;
        bool error_row_exists;
    };
    for (const Case& c : {Case{"job not in the error queue", false},
                          Case{"job already in the error queue", true}}) {
        SCOPED_TRACE(c.name);
        raw().exec("DELETE FROM dead_letter_queue; DELETE FROM error_queue");
        plant_dlq(7, 4, "2024-05-01 10:00:00");
        plant_dlq(8, 0, "2024-05-01 10:00:00");
        if (c.error_row_exists) {
            plant_error(7, 2, "2024-04-01 00:00:00");
        }
        std::vector<Row> error_rows_before = raw().rows("SELECT * FROM error_queue");
        // Job 8 has 0 retries and job 7 has 4, so job 7 is fetched second.
        DlqJob record = fetch_dlq().at(1);
        ASSERT_EQ(record.job_id, 7u);
        // What changed in the table after the fetch does not reach the error queue.
        ASSERT_TRUE(bump_dlq_retry(db(), record.id, "changed after the fetch"));

        // The copy is made from the record as fetched. total_retries is its 4, last_error is "e"
        // rather than the bump's text, cycle_count starts at 0 and created_at is the dead letter
        // row's. The dead letter row is removed in both cases, even though the bump raised its
        // retry count to 5.
        ASSERT_TRUE(move_dlq_to_error_queue(db(), record));

        // The limit is 100 so that job 7's row, now at 5 retries, would show up if it were still
        // there.
        EXPECT_EQ(job_ids(fetch_dlq(100)), (std::vector<std::uint64_t>{8}));
        if (c.error_row_exists) {
            // An existing error row for the job is left exactly as it was, not refreshed.
            EXPECT_EQ(raw().rows("SELECT * FROM error_queue"), error_rows_before);
            continue;
        }
        auto errors = fetch_errors();
        ASSERT_EQ(errors.size(), 1u);
        ErrorJob expected{errors[0].id,
                          7,
                          "aGk=",
                          1,
                          "Raw9100",
                          "h",
                          9100,
                          std::nullopt,
                          0,
                          4,
                          "e",
                          "2024-05-01 10:00:00",
                          std::nullopt};
        EXPECT_EQ(errors[0], expected);
    }
}

TEST_F(Queues, MoveBackToDlqCopiesTheRecordAndCountsACycleEitherWay) {
    struct Case {
        std::string name;
        bool dlq_row_exists;
    };
    for (const Case& c : {Case{"job not in the dead letter queue", false},
                          Case{"job already in the dead letter queue", true}}) {
        SCOPED_TRACE(c.name);
        raw().exec("DELETE FROM dead_letter_queue; DELETE FROM error_queue");
        plant_error(7, 0, "2024-05-01 10:00:00");
        plant_error(8, 1, "2024-05-01 10:00:00");
        if (c.dlq_row_exists) {
            plant_dlq(7, 3, "2024-05-09 00:00:00");
        }
        std::vector<Row> dlq_before = raw().rows("SELECT * FROM dead_letter_queue");
        // Job 7 has 0 cycles and job 8 has 1, so job 7 comes first.
        ErrorJob record = fetch_errors().at(0);
        ASSERT_EQ(record.job_id, 7u);

        ASSERT_TRUE(move_error_to_dlq(db(), record));

        auto errors = fetch_errors();
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(*count_error_queue(db()), 2);
        // The moved record's own error row gains one cycle and a last_moved_at, whether or not a
        // dead letter row was added.
        ErrorJob counted = record;
        counted.cycle_count = 1;
        counted.last_moved_at = kNow;
        // Job 7 now ties job 8 at one cycle with the same created_at, so its row is picked by id
        // rather than by place.
        EXPECT_EQ(errors[0].id == record.id ? errors[0] : errors[1], counted);
        if (c.dlq_row_exists) {
            EXPECT_EQ(raw().rows("SELECT * FROM dead_letter_queue"), dlq_before);
            continue;
        }
        auto dlq = fetch_dlq();
        ASSERT_EQ(dlq.size(), 1u);
        // The new dead letter row starts at 0 retries with the record's payload, last error and
        // created_at, and has no last_retry_at.
        DlqJob expected{dlq[0].id,
                        7,
                        "aGk=",
                        1,
                        "Raw9100",
                        "h",
                        9100,
                        std::nullopt,
                        0,
                        "e",
                        "2024-05-01 10:00:00",
                        std::nullopt};
        EXPECT_EQ(dlq[0], expected);
    }
}

TEST_F(Queues, MoveBackOfARowDeletedSinceTheFetchCopiesNothing) {
    plant_error(7, 1, "2024-05-01 10:00:00");
    ErrorJob record = fetch_errors().at(0);
    raw().exec("DELETE FROM error_queue");  // its job printed from the dead letter queue

    // On success the move back yields a bool. False here means the error row was not found, and
    // nothing was copied to the dead letter queue.
    auto moved = move_error_to_dlq(db(), record);
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_FALSE(*moved);
    EXPECT_TRUE(fetch_dlq().empty());
    EXPECT_EQ(*count_error_queue(db()), 0);
}

TEST_F(Queues, PrintedJobLeavesBothQueuesTogetherOrNotAtAll) {
    const auto tables = [&] {
        return raw().rows(
            "SELECT 'dlq', job_id FROM dead_letter_queue UNION ALL "
            "SELECT 'error', job_id FROM error_queue ORDER BY 1, 2");
    };
    // Job 7 has two error rows and job 8 one. The printed delete must take every error row of job
    // 7 and only the dead letter row with the given id.
    plant_dlq(7, 0, "2024-05-01 10:00:00");
    plant_dlq(8, 0, "2024-05-01 10:00:00");
    plant_error(7, 1, "2024-05-01 10:00:00");
    plant_error(7, 2, "2024-05-01 10:00:00");  // as another writer may leave it
    plant_error(8, 1, "2024-05-01 10:00:00");
    const DlqJob printed = fetch_dlq().at(0);
    ASSERT_EQ(printed.job_id, 7u);

    // A failure of the second delete takes back the first.
    raw().exec(
        "CREATE TRIGGER fault BEFORE DELETE ON dead_letter_queue BEGIN "
        "SELECT RAISE(ABORT, 'planted fault'); END");
    // The trigger aborts the dead letter delete, so the tables must read as before, with job 7's
    // error rows back in place.
    const std::vector<Row> before = tables();
    auto failed = delete_printed_dlq_job(db(), printed.id, printed.job_id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "planted fault");
    EXPECT_EQ(tables(), before);
    raw().exec("DROP TRIGGER fault");

    // No transaction stays open: the next statement commits by itself.
    add(9);
    // The raw connection sees job 9 at once; it would not if the store had left a write
    // transaction open.
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM dead_letter_queue WHERE job_id = 9"), "1");

    ASSERT_TRUE(delete_printed_dlq_job(db(), printed.id, printed.job_id));
    // Both error rows of job 7 went with its dead letter row, while job 8's rows and job 9 stay.
    EXPECT_EQ(tables(), (std::vector<Row>{{"dlq", "8"}, {"dlq", "9"}, {"error", "8"}}));
}

TEST_F(Queues, ErrorFetchOrdersByCyclesThenAgeBelowTheLimit) {
    // Cycle count orders first, then age: jobs 3 and 4 both have 2 cycles and differ by one
    // second. Job 9 has 4 cycles, so it is fetched only when the limit is raised to 5.
    plant_error(3, 2, "2024-05-01 00:00:00");
    plant_error(2, 1, "2024-05-02 00:00:00");
    plant_error(1, 0, "2024-05-03 00:00:00");
    plant_error(9, 4, "2024-01-01 00:00:00");
    plant_error(4, 2, "2024-05-01 00:00:01");
    EXPECT_EQ(job_ids(fetch_errors(4, 10)), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(job_ids(fetch_errors(4, 3)), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(job_ids(fetch_errors(5, 10)), (std::vector<std::uint64_t>{1, 2, 3, 4, 9}));
}

// Each statement commits by itself: a move that fails midway leaves its earlier
// steps done. Failures are planted as triggers by another connection.
TEST_F(Queues, MovesThatFailMidwayKeepWhatTheirEarlierStepsDid) {
    struct Case {
        std::string name;
        std::string fault;  // SQL run by the other connection before the move
        std::string undo;
        bool from_dlq;  // which move
        std::string message;
        int code;
        std::vector<Row> dlq;     // job_id, retry_count after the move
        std::vector<Row> errors;  // job_id, cycle_count after the move
    };
    const std::string raise = " BEGIN SELECT RAISE(ABORT, 'planted fault'); END";
    const std::string drop = "DROP TRIGGER fault";
    // In the order the cases take them, the move to the error queue counts the job there, inserts
    // the copy, then deletes the dead letter row. The move back counts, inserts, then adds the
    // cycle. A renamed table fails with SQLITE_ERROR, and a trigger's RAISE(ABORT) gives the
    // extended SQLITE_CONSTRAINT_TRIGGER.
    std::vector<Case> cases = {
        {"to error queue: the count fails",
         "ALTER TABLE error_queue RENAME TO hidden",
         "ALTER TABLE hidden RENAME TO error_queue",
         true,
         "no such table: error_queue",
         SQLITE_ERROR,
         {{"7", "5"}},
         {}},
        {"to error queue: the insert fails",
         "CREATE TRIGGER fault BEFORE INSERT ON error_queue" + raise,
         drop,
         true,
         "planted fault",
         SQLITE_CONSTRAINT_TRIGGER,
         {{"7", "5"}},
         {}},
        {"to error queue: the delete fails, the job is in both queues",
         "CREATE TRIGGER fault BEFORE DELETE ON dead_letter_queue" + raise,
         drop,
         true,
         "planted fault",
         SQLITE_CONSTRAINT_TRIGGER,
         {{"7", "5"}},
         {{"7", "0"}}},
        {"to dead letter queue: the count fails",
         "ALTER TABLE dead_letter_queue RENAME TO hidden",
         "ALTER TABLE hidden RENAME TO dead_letter_queue",
         false,
         "no such table: dead_letter_queue",
         SQLITE_ERROR,
         {},
         {{"8", "2"}}},
        {"to dead letter queue: the insert fails, no cycle counted",
         "CREATE TRIGGER fault BEFORE INSERT ON dead_letter_queue" + raise,
         drop,
         false,
         "planted fault",
         SQLITE_CONSTRAINT_TRIGGER,
         {},
         {{"8", "2"}}},
        {"to dead letter queue: the cycle count fails, the copy stays",
         "CREATE TRIGGER fault BEFORE UPDATE ON error_queue" + raise,
         drop,
         false,
         "planted fault",
         SQLITE_CONSTRAINT_TRIGGER,
         {{"8", "0"}},
         {{"8", "2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        raw().exec("DELETE FROM dead_letter_queue; DELETE FROM error_queue");
        // A default Expected<void> holds success and is overwritten only on failure, so
        // ASSERT_FALSE shows the move really failed. The move back yields a bool, so only its
        // error is carried over.
        Expected<void> moved;
        if (c.from_dlq) {
            plant_dlq(7, 5, "2024-05-01 00:00:00");
            // The limit is 6 because a row with 5 retries is excluded at the default of 5.
            DlqJob record = fetch_dlq(6).at(0);
            raw().exec(c.fault);
            moved = move_dlq_to_error_queue(db(), record);
        } else {
            plant_error(8, 2, "2024-05-01 00:00:00");
            ErrorJob record = fetch_errors().at(0);
            raw().exec(c.fault);
            if (auto back = move_error_to_dlq(db(), record); !back) {
                moved = std::move(back).error();
            }
        }
        // The schema is restored before any assertion can end the test, so the next case starts on
        // the normal tables.
        raw().exec(c.undo);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().display(), c.message);
        EXPECT_EQ(moved.error().code(), c.code);
        EXPECT_EQ(raw().rows("SELECT job_id, retry_count FROM dead_letter_queue"), c.dlq);
        EXPECT_EQ(raw().rows("SELECT job_id, cycle_count FROM error_queue"), c.errors);
    }
}

// A job goes round: retries used up, into the error queue, back for a fresh set
// of retries, and after its error row is gone, into the error queue afresh.
TEST_F(Queues, AJobTravelsBetweenTheQueues) {
    add(7);
    // Five bumps take retry_count from 0 to 5. The default fetch still sees the row before each
    // bump, and after the last one only limit 6 reaches it.
    auto exhaust_and_move = [&] {
        for (int i = 0; i < 5; ++i) {
            auto jobs = fetch_dlq();
            ASSERT_EQ(jobs.size(), 1u);
            ASSERT_TRUE(bump_dlq_retry(db(), jobs[0].id, "refused " + std::to_string(i)));
        }
        ASSERT_TRUE(fetch_dlq().empty());
        auto exhausted = fetch_dlq(6);
        ASSERT_EQ(exhausted.size(), 1u);
        ASSERT_TRUE(move_dlq_to_error_queue(db(), exhausted[0]));
    };
    exhaust_and_move();
    auto first = fetch_errors();
    ASSERT_EQ(first.size(), 1u);
    // The error row carries the five retries, the last bump's text and the copies of 2 given by
    // add.
    EXPECT_EQ(first[0].total_retries, 5u);
    EXPECT_EQ(first[0].last_error, "refused 4");
    EXPECT_EQ(first[0].copies, 2u);

    ASSERT_TRUE(move_error_to_dlq(db(), first[0]));
    // The move back leaves the error row in place. Deleting it lets the next exhaustion create a
    // new error row instead of finding the old one and skipping the copy.
    ASSERT_TRUE(delete_error_job(db(), first[0].id));
    auto back = fetch_dlq();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].retry_count, 0u);
    // The returned dead letter row has a fresh retry count but keeps the original created_at.
    EXPECT_EQ(back[0].created_at, first[0].created_at);

    exhaust_and_move();
    auto second = fetch_errors();
    ASSERT_EQ(second.size(), 1u);
    // The new error row starts at cycle 0 and has a higher id than the first.
    EXPECT_EQ(second[0].cycle_count, 0u);
    EXPECT_GT(second[0].id, first[0].id);
    EXPECT_EQ(*count_dlq(db()), 0);
}

}  // namespace
}  // namespace tarvio::queue
