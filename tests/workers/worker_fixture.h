// Pieces that the worker tests share: a real job-store file with a second
// connection for direct SQL (to age rows or break tables), and steps that drive
// a ManualClock through a worker's pauses.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/events.h"
#include "common/task.h"
#include "printing/spooler.h"
#include "queue/shared_db.h"
#include "support/events.h"
#include "support/temp_dir.h"
#include "workers/worker_flags.h"

namespace tarvio::test {

// A spooler without printers: every open fails.
class NoPrinters final : public printing::Spooler {
public:
    Expected<std::unique_ptr<printing::SpoolerPrinter>> open(const std::string&) override {
        return Error("no such printer");
    }
};

class TestStore {
public:
    TestStore();
    // The store at `path` (e.g. on a SmallDisk) instead of in a directory of its own.
    explicit TestStore(std::filesystem::path path);
    ~TestStore();
    TestStore(const TestStore&) = delete;
    TestStore& operator=(const TestStore&) = delete;

    queue::DbHandle db;
    const std::filesystem::path& path() const { return m_path; }

    // Runs SQL on a connection of the test's own.
    void exec(std::string_view sql);
    // The first column of the first row of `sql` as text ("NULL" for NULL, "" for none).
    std::string query(std::string_view sql);
    std::int64_t count(std::string_view table);

private:
    TempDir m_dir;
    std::filesystem::path m_path;
    sqlite3* m_raw = nullptr;
};

// Waits until some thread sleeps on `clock` and gives the pause it asked for
// (with one sleeping thread: the pause it sleeps in now).
Clock::Duration current_pause(ManualClock& clock);
// Ends the current pause(s): moves time to the earliest deadline.
void end_pause(ManualClock& clock);
// Ends pauses until a thread sleeps a pause of `pause`; returns with it asleep.
// Gives the number of pauses ended on the way.
int run_to_pause(ManualClock& clock, Clock::Duration pause);

}  // namespace tarvio::test

namespace tarvio::test {

// Raises `stop` and ends every pause on `clock` until `runtime` has no task left.
// Keeps a test from leaving a worker behind that uses its clock or store.
bool stop_and_drain(Runtime& runtime, const workers::StopFlag& stop, ManualClock& clock);
// Ends every pause on `clock` until `runtime` has no task left.
bool drain(Runtime& runtime, ManualClock& clock);

}  // namespace tarvio::test
