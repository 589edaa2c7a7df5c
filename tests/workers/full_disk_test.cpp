// The workers with their store on a full disk: a real agent.db on a small tmpfs in a
// private mount namespace, filled to the last block and freed again. A job that has
// printed must never print again because the store could not record it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/task.h"
#include "fake_cloud/fake_cloud.h"
#include "queue/store.h"
#include "support/fake_printer.h"
#include "support/lines.h"
#include "support/small_disk.h"
#include "support/trusted_cloud.h"
#include "worker_fixture.h"
#include "workers/cloud_worker.h"
#include "workers/record_room.h"
#include "workers/retry_workers.h"

namespace tarvio::workers {
namespace {

using namespace std::chrono_literals;
using test::count_starting;
using test::FakePrinter;
using test::SmallDisk;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr std::size_t kDiskBytes = 1 << 20;  // too small for the store's reserve
// Room for the store and its reserve (and as much again, which opening it asks for).
constexpr std::size_t kRoomyDiskBytes = 4 << 20;
constexpr std::string_view kDiskFull = "database or disk is full";

// Runs `end` when it goes, however the body ends (a failed ASSERT returns early):
// no task may outlive the clock and the store it uses.
struct AtEnd {
    std::function<void()> end;
    ~AtEnd() { end(); }
};

TEST(FullDisk, PrintedDeadLetterRowIsNotPrintedAgainWhileItsDeleteFails) {
    FakePrinter printer;
    log::Capture capture;
    const bool ran = SmallDisk::run(kDiskBytes, [&](SmallDisk& disk) {
        test::TestStore store(disk.path() / "agent.db");
        const std::string port = std::to_string(printer.port());
        store.exec(
            "INSERT INTO dead_letter_queue (job_id, base64, copies, dest_type, dest_host, "
            "dest_port, last_error) VALUES (42, 'SGk=', 1, 'Raw9100', '127.0.0.1', " +
            port + ", 'refused')");
        store.exec(
            "INSERT INTO error_queue (job_id, base64, copies, dest_type, dest_host, dest_port, "
            "cycle_count, total_retries, last_error) VALUES (42, 'SGk=', 1, 'Raw9100', "
            "'127.0.0.1', " +
            port + ", 1, 4, 'refused')");
        ManualClock clock;
        Runtime runtime;
        test::NoPrinters spooler;
        PrintedRows printed;  // kept across the worker's tasks, as worker control keeps it
        StopFlag stop;
        const auto start = [&] {
            stop = std::make_shared<std::atomic<bool>>(false);
            runtime.spawn([&, stop = stop] { dlq_worker(store.db, stop, clock, spooler, printed); },
                          "dlq-worker");
        };
        const AtEnd end{[&] { test::stop_and_drain(runtime, stop, clock); }};
        disk.fill();

        start();
        test::run_to_pause(clock, kDlqRoundPause);
        for (int round = 2; round <= 4; ++round) {
            test::end_pause(clock);
            test::run_to_pause(clock, kDlqRoundPause);
        }
        // A stop and a start: the new task knows the row too.
        test::stop_and_drain(runtime, stop, clock);
        start();
        test::run_to_pause(clock, kDlqRoundPause);

        ASSERT_TRUE(printer.wait_for_connections(1));
        EXPECT_EQ(printer.accepted(), 1u) << "printed once, not once per round";
        EXPECT_EQ(store.count("dead_letter_queue"), 1);
        EXPECT_EQ(store.count("error_queue"), 1);
        const auto messages = capture.messages_of("][tarvio_print][");
        EXPECT_EQ(count_starting(messages, "Failed to delete printed DLQ job 1 (Job ID: 42): " +
                                               std::string(kDiskFull)),
                  1u)
            << "one line for the failure, not one per round";

        disk.free();
        test::end_pause(clock);
        test::run_to_pause(clock, kDlqRoundPause);
        EXPECT_EQ(store.count("dead_letter_queue"), 0);
        EXPECT_EQ(store.count("error_queue"), 0);
        EXPECT_TRUE(
            capture.contains("Printed DLQ job 1 deleted from the queue at last (Job ID: 42)"));
        EXPECT_EQ(printer.accepted(), 1u);
    });
    if (!ran) {
        GTEST_SKIP() << "needs a private mount namespace (root)";
    }
}

TEST(FullDisk, JobWhoseIdCannotBeStoredIsNotPrintedAgainWhenTheServiceListsItAgain) {
    FakePrinter printer;
    auto started = test::TrustedCloud::start();
    ASSERT_TRUE(started) << started.error().display();
    test::FakeCloud& cloud = *started->cloud;
    cloud.respond("GET", "/device/printer/jobs.php",
                  {.status = 200,
                   .body = R"([{"id":10,"alias":"kitchen","contentType":"text/plain",)"
                           R"("base64":"SGk=","ip":"127.0.0.1","port":)" +
                           std::to_string(printer.port()) + "}]"},
                  test::Repeat::Yes);
    log::Capture capture;

    const bool ran = SmallDisk::run(kDiskBytes, [&](SmallDisk& disk) {
        test::TestStore store(disk.path() / "agent.db");
        store.exec("INSERT INTO settings VALUES ('last_ack_job_id', '9')");
        ManualClock clock;
        Runtime runtime;
        test::NoPrinters spooler;
        test::NoEvents events;
        CloudWorkerEnv env{clock,          spooler,
                           events,         cloud.origin(),
                           started->roots, [](std::uint64_t) { return std::uint64_t{0}; }};
        auto flags = std::make_shared<WorkerFlags>();
        UnstoredAck unstored;  // kept across the worker's tasks, as worker control keeps it
        const auto start = [&] {
            StopFlag stop = flags->start()->stop;
            runtime.spawn([&, stop] { cloud_worker(env, store.db, stop, flags, {}, unstored); },
                          "cloud-worker");
        };
        const auto stop = [&] {
            flags->stop();
            test::drain(runtime, clock);
        };
        const AtEnd end{stop};
        disk.fill();

        start();
        test::run_to_pause(clock, 5s);
        for (int round = 2; round <= 4; ++round) {
            test::end_pause(clock);
            test::run_to_pause(clock, 5s);
        }
        stop();
        start();
        ASSERT_EQ(test::current_pause(clock), 5s);

        ASSERT_TRUE(printer.wait_for_connections(1));
        EXPECT_EQ(printer.accepted(), 1u) << "printed once, not once per round";
        EXPECT_EQ(store.query("SELECT value FROM settings WHERE key = 'last_ack_job_id'"), "9");
        const auto messages = capture.messages_of("][tarvio_print][");
        EXPECT_EQ(count_starting(messages,
                                 "Failed to store last_ack_job_id 10: " + std::string(kDiskFull)),
                  1u)
            << "one line for the failure, not one per round";
        EXPECT_EQ(count_starting(messages, "Skipping job 10 (already acked, last_ack=10)"), 4u);
        EXPECT_EQ(count_starting(messages, "Last ack job id: 10"), 4u);

        disk.free();
        test::end_pause(clock);
        ASSERT_EQ(test::current_pause(clock), 5s);
        EXPECT_EQ(store.query("SELECT value FROM settings WHERE key = 'last_ack_job_id'"), "10");
        EXPECT_TRUE(capture.contains("Stored last_ack_job_id 10 after all"));
        EXPECT_EQ(printer.accepted(), 1u);
    });
    if (!ran) {
        GTEST_SKIP() << "needs a private mount namespace (root)";
    }
    std::vector<std::string> acks;
    for (const auto& request : cloud.requests()) {
        if (request.path == "/device/printer/ack.php") {
            acks.push_back(request.body);
        }
    }
    EXPECT_THAT(acks, ElementsAre("id=10"));
}

std::string jobs_json(const std::vector<std::pair<int, std::uint16_t>>& jobs) {
    std::string body = "[";
    for (const auto& [id, port] : jobs) {
        body += (body.size() > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(id) +
                R"(,"alias":"kitchen","contentType":"text/plain","base64":"SGk=",)" +
                R"("ip":"127.0.0.1","port":)" + std::to_string(port) + "}";
    }
    return body + "]";
}

// The disk fills up after the start. The reserve pays for the failed job's
// dead-letter row, so the job behind it prints; the retry prints the row and
// deletes it, so that a new process (the memory of the old one gone, as after a
// kill) does not print it again.
TEST(FullDisk, TheReserveRecordsAFailedJobAndItsRetryOnADiskThatFilledUp) {
    FakePrinter down(FakePrinter::Mode::Refuse);
    FakePrinter up;
    auto started = test::FakeCloud::start();
    ASSERT_TRUE(started) << started.error().display();
    test::FakeCloud& cloud = **started;
    cloud.respond("GET", "/device/printer/jobs.php",
                  {.status = 200, .body = jobs_json({{10, down.port()}, {11, up.port()}})},
                  test::Repeat::Yes);
    auto roots = net::RootStore::from_pem(cloud.ca_pem());
    ASSERT_TRUE(roots) << roots.error().display();
    log::Capture capture;

    const bool ran = SmallDisk::run(kRoomyDiskBytes, [&](SmallDisk& disk) {
        test::TestStore store(disk.path() / "agent.db");
        const auto reserve = disk.path() / "agent.db.reserve";
        ASSERT_TRUE(std::filesystem::exists(reserve));
        ManualClock clock;
        Runtime runtime;
        test::NoPrinters spooler;
        test::NoEvents events;
        CloudWorkerEnv env{clock,          spooler, events,
                           cloud.origin(), *roots,  [](std::uint64_t) { return std::uint64_t{0}; }};
        auto flags = std::make_shared<WorkerFlags>();
        UnstoredAck unstored;
        const AtEnd end_cloud{[&] {
            flags->stop();
            test::drain(runtime, clock);
        }};
        disk.fill();

        StopFlag cloud_stop = flags->start()->stop;
        runtime.spawn([&] { cloud_worker(env, store.db, cloud_stop, flags, {}, unstored); },
                      "cloud-worker");
        test::run_to_pause(clock, 5s);
        flags->stop();
        test::drain(runtime, clock);

        EXPECT_EQ(store.query("SELECT job_id FROM dead_letter_queue"), "10");
        EXPECT_EQ(store.query("SELECT value FROM settings WHERE key = 'last_ack_job_id'"), "11");
        ASSERT_TRUE(up.wait_for_connections(1));
        EXPECT_TRUE(capture.contains(
            "The disk is full: the dead-letter row is written again in the room kept in reserve"));
        EXPECT_FALSE(std::filesystem::exists(reserve));

        // The retry prints the row and deletes it on the still full disk.
        down.set_mode(FakePrinter::Mode::Accept);
        StopFlag dlq_stop = std::make_shared<std::atomic<bool>>(false);
        PrintedRows printed;
        runtime.spawn([&] { dlq_worker(store.db, dlq_stop, clock, spooler, printed); },
                      "dlq-worker");
        test::run_to_pause(clock, kDlqRoundPause);
        test::stop_and_drain(runtime, dlq_stop, clock);
        ASSERT_TRUE(down.wait_for_connections(1));
        EXPECT_EQ(store.count("dead_letter_queue"), 0);
        EXPECT_TRUE(printed.undeleted.empty());

        // A new process's workers: nothing prints again.
        PrintedRows forgotten;
        UnstoredAck forgotten_ack;
        dlq_stop = std::make_shared<std::atomic<bool>>(false);
        runtime.spawn([&] { dlq_worker(store.db, dlq_stop, clock, spooler, forgotten); },
                      "dlq-worker");
        test::run_to_pause(clock, kDlqRoundPause);
        test::stop_and_drain(runtime, dlq_stop, clock);
        cloud_stop = flags->start()->stop;
        runtime.spawn([&] { cloud_worker(env, store.db, cloud_stop, flags, {}, forgotten_ack); },
                      "cloud-worker");
        test::run_to_pause(clock, 5s);
        EXPECT_EQ(down.accepted(), 1u);
        EXPECT_EQ(up.accepted(), 1u);

        // Once the disk has room again, the next record makes the reserve again.
        disk.free();
        EXPECT_TRUE(store.db->with_lock([](queue::Database& conn) {
            return write_record(conn, "test row", [] { return Expected<void>{}; });
        }));
        EXPECT_TRUE(std::filesystem::exists(reserve));
        EXPECT_TRUE(capture.contains(
            "The disk has room again: 1024 KiB are kept in reserve for the job records"));
    });
    if (!ran) {
        GTEST_SKIP() << "needs a private mount namespace (root)";
    }
}

// What the reserve buys: on a disk that filled up after the start, the records of
// a long run of jobs (a failed job's row with a receipt of 2 KB, its id, the row's
// deletion once it printed) are all written. The write-ahead log's checkpoint
// gives back what the log takes.
TEST(FullDisk, TheRecordsOfAThousandJobsFitOnAFullDisk) {
    log::Capture capture;
    const bool ran = SmallDisk::run(kRoomyDiskBytes, [&](SmallDisk& disk) {
        test::TestStore store(disk.path() / "agent.db");
        disk.fill();
        const std::string receipt(2048, 'Q');
        constexpr int kJobs = 1000;
        int written = 0;
        for (int id = 1; id <= kJobs; ++id) {
            const bool ok = store.db->with_lock([&](queue::Database& conn) {
                const auto u = static_cast<std::uint64_t>(id);
                return write_record(conn, "dead-letter row",
                                    [&] {
                                        return queue::add_to_dlq(conn, u, receipt, 1, "Raw9100",
                                                                 "127.0.0.1", 9100, std::nullopt,
                                                                 "refused");
                                    }) &&
                       write_record(conn, "last_ack_job_id",
                                    [&] {
                                        return queue::set_setting(conn, "last_ack_job_id",
                                                                  std::to_string(id));
                                    }) &&
                       write_record(conn, "deletion", [&] {
                           auto rows = queue::fetch_dlq_jobs(conn, 5, 1);
                           if (!rows || rows->empty()) {
                               return Expected<void>(Error("no row"));
                           }
                           return queue::delete_printed_dlq_job(conn, rows->front().id, u);
                       });
            });
            if (!ok) {
                break;
            }
            ++written;
        }
        EXPECT_EQ(written, kJobs);
        EXPECT_EQ(store.count("dead_letter_queue"), 0);
        RecordProperty("room_made",
                       static_cast<int>(count_starting(capture.messages(), "The disk is full: ")));
    });
    if (!ran) {
        GTEST_SKIP() << "needs a private mount namespace (root)";
    }
}

}  // namespace
}  // namespace tarvio::workers
