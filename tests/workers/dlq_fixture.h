/*
 * Fixture for the dead-letter worker. It holds a real test store, a manual clock, a recording
 * spooler, the printed rows and a plain stop flag, and runs dlq_worker on a runtime thread once
 * start() is called. Tests put rows into dead_letter_queue by hand before or while the worker
 * runs. They then end pauses on the clock and read the worker's own log lines. The destructor
 * stops and drains the worker before the members it uses are destroyed.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/task.h"
#include "support/fake_printer.h"
#include "support/recording_spooler.h"
#include "worker_fixture.h"
#include "workers/retry_workers.h"

namespace tarvio::workers {

// Gives NULL for an absent value, otherwise the text in single quotes, e.g. 'Kitchen'.
inline std::string sql_text(const std::optional<std::string>& text) {
    return text ? "'" + *text + "'" : "NULL";
}

// The dead-letter worker on a real store file, with rows put in by hand.
class DlqWorkerTest : public ::testing::Test {
protected:
    ~DlqWorkerTest() override { test::stop_and_drain(runtime, stop, clock); }

    void start() {
        // The worker uses store.db, stop, clock, spooler and printed, so all must outlive it; the
        // destructor ensures that.
        runtime.spawn([this] { dlq_worker(store.db, stop, clock, spooler, printed); },
                      "dlq-worker");
    }

    void add_row(int job_id, std::string dest_type, std::optional<std::string> host,
                 std::optional<int> port, std::optional<std::string> queue = std::nullopt,
                 int retry_count = 0, std::string_view created = "now") {
        // The payload, a copy count of 1 and last_error are the same for every row. created goes
        // through SQLite's datetime(), so "now" or any time string it accepts sets the row's age.
        store.exec(
            "INSERT INTO dead_letter_queue (job_id, base64, copies, dest_type, "
            "dest_host, dest_port, dest_queue, retry_count, last_error, created_at) "
            "VALUES (" +
            std::to_string(job_id) + ", 'SGk=', 1, '" + dest_type + "', " + sql_text(host) + ", " +
            (port ? std::to_string(*port) : "NULL") + ", " + sql_text(queue) + ", " +
            std::to_string(retry_count) + ", 'print error', datetime('" + std::string(created) +
            "'))");
    }
    void add_printer_row(int job_id, const test::FakePrinter& printer) {
        // Points a raw row at the fake printer's own host and port.
        add_row(job_id, "Raw9100", printer.host(), printer.port());
    }

    // The worker's own lines, without printer output's.
    std::vector<std::string> worker_messages() const {
        return capture.messages_of("][tarvio_print][");
    }

    ManualClock clock;
    test::TestStore store;
    test::RecordingSpooler spooler;
    PrintedRows printed;
    Runtime runtime;
    // A plain atomic, not tied to worker flags as in the cloud fixture; tests set it directly.
    StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    log::Capture capture;
};

}  // namespace tarvio::workers
