/*
 * Implements the worker-test helpers. TestStore opens the job store through queue::open_database
 * for the code under test, and opens a second raw SQLite connection on the same file for the
 * test's own SQL. The pause helpers wait until a thread sleeps on the ManualClock, then either
 * read its pause or end it. run_to_pause repeats these steps, and drain keeps advancing deadlines
 * until the Runtime reports no running task.
 */
#include "worker_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "queue/store.h"

namespace tarvio::test {

// Passes an empty path, which the other constructor takes as a request for agent.db inside m_dir.
TestStore::TestStore() : TestStore(std::filesystem::path()) {}

// m_dir comes before m_path: it exists when the default path is made from it.
TestStore::TestStore(std::filesystem::path path)
    : m_path(path.empty() ? m_dir / "agent.db" : std::move(path)) {
    auto opened = queue::open_database(m_path);
    if (!opened) {
        throw std::runtime_error("open_database: " + opened.error().display());
    }
    db = queue::make_shared_db(std::move(*opened));
    // SQLite names files in UTF-8, on Windows too (where a path's own text is UTF-16).
    const std::u8string name = m_path.u8string();
    if (sqlite3_open(reinterpret_cast<const char*>(name.c_str()), &m_raw) != SQLITE_OK) {
        throw std::runtime_error("sqlite3_open failed");
    }
    // With two connections on one file, this waits up to 5000 ms for the other's lock instead of
    // failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(m_raw, 5000);
}

TestStore::~TestStore() {
    sqlite3_close(m_raw);
}

void TestStore::exec(std::string_view sql) {
    char* message = nullptr;
    // Errors are recorded with ADD_FAILURE, a non-fatal failure, so the test goes on; sqlite3_exec
    // allocates the message, so it must be freed with sqlite3_free.
    if (sqlite3_exec(m_raw, std::string(sql).c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : "?";
        sqlite3_free(message);
        ADD_FAILURE() << "SQL failed: " << text << " in " << sql;
    }
}

std::string TestStore::query(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_raw, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
        ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(m_raw);
        return "";
    }
    std::string result;
    // Takes a single step, so later rows are ignored and a statement with no row leaves result
    // empty.
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        result = text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    sqlite3_finalize(stmt);
    return result;
}

std::int64_t TestStore::count(std::string_view table) {
    // table is pasted into the SQL text as it stands; std::stoll throws if query returned "" after
    // a failed prepare.
    return std::stoll(query("SELECT COUNT(*) FROM " + std::string(table)));
}

Clock::Duration current_pause(ManualClock& clock) {
    // On a timeout, zero is returned, and run_to_pause takes zero as a reason to stop.
    if (!clock.wait_for_sleepers(1)) {
        ADD_FAILURE() << "no thread went to sleep";
        return Clock::Duration::zero();
    }
    return clock.sleeps().back();
}

void end_pause(ManualClock& clock) {
    if (!clock.wait_for_sleepers(1)) {
        ADD_FAILURE() << "no thread went to sleep";
        return;
    }
    clock.advance_to_next_deadline();
}

int run_to_pause(ManualClock& clock, Clock::Duration pause) {
    int ended = 0;
    for (int guard = 0; guard < 1000; ++guard) {
        const Clock::Duration current = current_pause(clock);
        // Stopping on zero keeps a missing sleeper from using up all 1000 rounds; for example,
        // with pauses of 1s, 2s and 4s and a target of 4s, two pauses are ended and 2 is returned.
        if (current == pause || current == Clock::Duration::zero()) {
            return ended;
        }
        end_pause(clock);
        ++ended;
    }
    ADD_FAILURE() << "pause never reached";
    return ended;
}

}  // namespace tarvio::test

namespace tarvio::test {

bool drain(Runtime& runtime, ManualClock& clock) {
    // This limit is measured in real time, because the ManualClock only moves when it is told to.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (runtime.running() > 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "a task did not end";
            return false;
        }
        // When advance_to_next_deadline reports false, the 1 ms real sleep gives tasks that are
        // busy but not asleep a chance to reach a pause or end.
        if (!clock.advance_to_next_deadline()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

bool stop_and_drain(Runtime& runtime, const workers::StopFlag& stop, ManualClock& clock) {
    // The flag is raised before draining, so each worker woken by a deadline sees it and ends
    // instead of sleeping again.
    stop->store(true);
    return drain(runtime, clock);
}

}  // namespace tarvio::test
