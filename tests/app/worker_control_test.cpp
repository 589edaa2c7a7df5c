#include "app/worker_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/build_settings.h"
#include "common/log.h"
#include "fake_cloud/fake_cloud.h"
#include "support/fake_printer.h"
#include "support/lines.h"
#include "support/trusted_cloud.h"
#include "workers/worker_fixture.h"

namespace tarvio::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

std::shared_ptr<const net::RootStore> system_roots() {
    static auto roots = net::RootStore::from_pem(build::root_certificates());
    return roots.value();
}

// The workers run for real on a manual clock. The cloud service is a loopback port
// that refuses connections, so the cloud worker polls, fails and backs off: enough
// for the flags and the lines of worker control.
class WorkerControlTest : public ::testing::Test {
protected:
    WorkerControlTest()
        : state(AppState{store.db, std::make_shared<workers::WorkerFlags>(),
                         std::make_shared<workers::WorkerFlags>(),
                         std::make_shared<workers::WorkerFlags>()}) {}

    ~WorkerControlTest() override {
        state.cloud->stop();
        state.dlq->stop();
        state.error->stop();
        test::drain(runtime, clock);
    }

    // The lines of the commands themselves (label "main"), in order.
    std::vector<std::string> control_lines() const { return capture.messages_of("[main/"); }
    std::size_t count_lines(std::string_view message) const {
        const auto messages = capture.messages();
        return std::count(messages.begin(), messages.end(), message);
    }
    // Waits until `n` worker tasks sleep in their pauses.
    void wait_for_pauses(std::size_t n) { ASSERT_TRUE(clock.wait_for_sleepers(n)); }

    ManualClock clock;
    test::TestStore store;
    Runtime runtime;
    test::NoPrinters spooler;
    test::NoEvents events;
    WorkerEnv env{
        runtime, clock, spooler, events, "https://127.0.0.1:1", system_roots, [](std::uint64_t) {
            return std::uint64_t{0};
        }};
    AppState state;
    log::Capture capture;
};

TEST_F(WorkerControlTest, StartAndStopWithBothRetryWorkersLogInOrder) {
    start_cloud_now(state, env);
    EXPECT_TRUE(state.cloud->running());
    EXPECT_TRUE(state.dlq->running());
    EXPECT_TRUE(state.error->running());
    wait_for_pauses(3);
    EXPECT_EQ(runtime.running(), 3u);

    stop_cloud_now(state);
    EXPECT_FALSE(state.cloud->running());
    EXPECT_FALSE(state.dlq->running());
    EXPECT_FALSE(state.error->running());
    EXPECT_THAT(
        control_lines(),
        ElementsAre("Starting cloud print worker", "Auto-starting DLQ worker",
                    "Starting DLQ retry worker", "Auto-starting Error queue worker",
                    "Starting error queue worker (5 min interval)", "Stopping cloud print worker",
                    "Auto-stopping DLQ worker", "Stopping DLQ retry worker",
                    "Auto-stopping Error queue worker", "Stopping error queue worker"));

    ASSERT_TRUE(test::drain(runtime, clock));
    EXPECT_EQ(count_lines("Cloud worker stopped"), 1u);
    EXPECT_EQ(count_lines("DLQ worker stopped"), 1u);
    EXPECT_EQ(count_lines("Error queue worker stopped"), 1u);
    for (const std::string& line : capture.lines()) {
        const bool worker_line = line.find("[cloud-worker/tarvio-runtime]") != std::string::npos ||
                                 line.find("[dlq-worker/tarvio-runtime]") != std::string::npos ||
                                 line.find("[error-worker/tarvio-runtime]") != std::string::npos;
        EXPECT_TRUE(worker_line || line.find("[main/") != std::string::npos) << line;
    }
}

TEST_F(WorkerControlTest, StartWithTheDeadLetterWorkerRunningStartsOnlyTheErrorWorker) {
    spawn_dlq_worker(state, env);
    start_cloud_now(state, env);
    EXPECT_THAT(control_lines(),
                ElementsAre("Starting DLQ retry worker", "Starting cloud print worker",
                            "Auto-starting Error queue worker",
                            "Starting error queue worker (5 min interval)"));
    EXPECT_EQ(runtime.running(), 3u);
}

TEST_F(WorkerControlTest, SecondStartOnlyLogsAndStopWithoutRetryWorkersLogsOneLine) {
    start_cloud_now(state, env);
    stop_dlq_worker(state);
    stop_error_worker(state);
    start_cloud_now(state, env);  // does not start the stopped retry workers again
    EXPECT_FALSE(state.dlq->running());
    EXPECT_FALSE(state.error->running());
    stop_cloud_now(state);
    const auto lines = control_lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_THAT(
        std::vector(lines.begin() + 5, lines.end()),
        ElementsAre("Stopping DLQ retry worker", "Stopping error queue worker",
                    "Cloud worker already running; ignoring start", "Stopping cloud print worker"));
}

TEST_F(WorkerControlTest, RetryWorkerStopWhileNotRunningLogsAndALaterStartIsAccepted) {
    stop_dlq_worker(state);
    spawn_dlq_worker(state, env);
    spawn_dlq_worker(state, env);
    stop_error_worker(state);
    spawn_error_worker(state, env);
    spawn_error_worker(state, env);
    EXPECT_THAT(
        control_lines(),
        ElementsAre("Stopping DLQ retry worker", "Starting DLQ retry worker",
                    "DLQ worker already running; ignoring start", "Stopping error queue worker",
                    "Starting error queue worker (5 min interval)",
                    "Error queue worker already running; ignoring start"));
    EXPECT_FALSE(state.cloud->running()) << "a retry worker runs on its own";
    EXPECT_EQ(runtime.running(), 2u);
}

TEST_F(WorkerControlTest, TwoConcurrentStartsStartOneWorker) {
    std::atomic<bool> go{false};
    std::vector<std::thread> starters;
    for (int i = 0; i < 2; ++i) {
        starters.emplace_back([&] {
            while (!go) {
                std::this_thread::yield();
            }
            start_cloud_now(state, env);
        });
    }
    go = true;
    for (auto& t : starters) {
        t.join();
    }
    EXPECT_EQ(count_lines("Starting cloud print worker"), 1u);
    EXPECT_EQ(count_lines("Cloud worker already running; ignoring start"), 1u);
    EXPECT_EQ(runtime.running(), 3u);
}

TEST_F(WorkerControlTest, StopThenStartWithinThePausesLeavesOneTaskOfEachWorker) {
    start_cloud_now(state, env);
    wait_for_pauses(3);
    stop_cloud_now(state);
    start_cloud_now(state, env);
    EXPECT_EQ(runtime.running(), 6u) << "the stopped tasks live until their next look";

    // Run well past the longest pause (5 minutes): every stopped task reaches its look,
    // and each new task begins its rounds once its predecessor has ended.
    const auto until = clock.now() + 20min;
    while (clock.now() < until) {
        wait_for_pauses(3);
        clock.advance_to_next_deadline();
    }
    wait_for_pauses(3);
    EXPECT_EQ(runtime.running(), 3u);
    EXPECT_EQ(count_lines("Cloud worker stopped"), 1u);
    EXPECT_EQ(count_lines("DLQ worker stopped"), 1u);
    EXPECT_EQ(count_lines("Error queue worker stopped"), 1u);
    EXPECT_TRUE(state.cloud->running());
    EXPECT_TRUE(state.dlq->running());
    EXPECT_TRUE(state.error->running());
}

TEST_F(WorkerControlTest, QuickStopAndStartDuringAPrintPrintsAndAcknowledgesTheJobOnce) {
    auto started = test::TrustedCloud::start();
    ASSERT_TRUE(started) << started.error().display();
    test::FakeCloud& cloud = *started->cloud;
    env.cloud_origin = cloud.origin();
    env.cloud_roots = [roots = started->roots] { return roots; };
    test::FakePrinter printer;
    cloud.respond("GET", "/device/printer/jobs.php",
                  {.status = 200,
                   .body = R"([{"id":10,"alias":"kitchen","contentType":"text/plain",)"
                           R"("base64":"SGk=","ip":"127.0.0.1","port":)" +
                           std::to_string(printer.port()) + "}]"},
                  test::Repeat::Yes);
    const auto acks = [&] {
        std::vector<std::string> bodies;
        for (const auto& request : cloud.requests()) {
            if (request.path == "/device/printer/ack.php") {
                bodies.push_back(request.body);
            }
        }
        return bodies;
    };
    const auto pauses_of = [&](Clock::Duration pause) {
        const auto sleeps = clock.sleeps();
        return std::count(sleeps.begin(), sleeps.end(), pause);
    };

    start_cloud_now(state, env);
    // Each task in its first pause; the cloud task's is the one after the print's
    // write: its connection to the printer is open, the job not yet stored.
    wait_for_pauses(3);
    ASSERT_EQ(pauses_of(100ms), 1);
    for (int i = 0; i < 1000 && printer.accepted() == 0; ++i) {
        std::this_thread::sleep_for(1ms);  // the printer takes the connection on its own thread
    }
    ASSERT_EQ(printer.accepted(), 1u);

    stop_cloud_now(state);  // the user disconnects and connects again at once
    start_cloud_now(state, env);
    // Time for a new task that did not wait to poll (and print the job again).
    EXPECT_FALSE(cloud.wait_for_request(2, 500ms)) << "the new task polled during the print";

    clock.advance_to_next_deadline();        // the print goes on: stored, acknowledged, paused
    ASSERT_TRUE(cloud.wait_for_request(2));  // the poll and the acknowledgement
    wait_for_pauses(3);
    EXPECT_EQ(pauses_of(5s), 1);
    EXPECT_EQ(pauses_of(30s), 1) << "the new dead letter task waits for the stopped one";
    EXPECT_EQ(pauses_of(300s), 1) << "the new error-queue task waits for the stopped one";

    const auto until = clock.now() + 6min;  // past the longest pause
    while (clock.now() < until) {
        wait_for_pauses(3);
        clock.advance_to_next_deadline();
    }
    wait_for_pauses(3);
    EXPECT_EQ(runtime.running(), 3u);
    EXPECT_EQ(printer.accepted(), 1u) << "printed once";
    EXPECT_THAT(acks(), ElementsAre("id=10"));
    EXPECT_TRUE(capture.contains("Skipping job 10 (already acked, last_ack=10)"));

    // No line of a new task comes before its predecessor's last line.
    const auto messages = capture.messages();
    const auto at = [&](std::string_view text, int nth) {
        int seen = 0;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (messages[i].rfind(text, 0) == 0 && ++seen == nth) {
                return static_cast<std::ptrdiff_t>(i);
            }
        }
        return std::ptrdiff_t{-1};
    };
    ASSERT_NE(at("Cloud worker stopped", 1), -1);
    EXPECT_LT(at("Cloud worker stopped", 1), at("Last ack job id: ", 2));
}

TEST_F(WorkerControlTest, StopWhileTheStartWaitsForTheStoreEndsTheTaskItSpawns) {
    std::mutex gate;
    gate.lock();
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        store.db->with_lock([&](queue::Database&) {
            holding = true;
            std::lock_guard wait(gate);
        });
    });
    while (!holding) {
        std::this_thread::yield();
    }

    std::thread starter([&] { start_cloud_now(state, env); });
    while (!capture.contains("Starting error queue worker (5 min interval)")) {
        std::this_thread::sleep_for(1ms);
    }
    // The start waits for the store behind the holder, and so do the two retry tasks
    // it has spawned, each at its first fetch.
    ASSERT_TRUE(test::wait_until([&] { return store.db->waiting() == 3; }));
    EXPECT_EQ(runtime.running(), 2u) << "the cloud task is not spawned before the token is read";
    stop_cloud_now(state);
    gate.unlock();
    starter.join();
    holder.join();

    ASSERT_TRUE(test::drain(runtime, clock));
    EXPECT_EQ(count_lines("Cloud worker stopped"), 1u);
    EXPECT_FALSE(capture.contains("Last ack job id: 0")) << "the task ended at its first look";
    EXPECT_FALSE(state.cloud->running());
}

TEST_F(WorkerControlTest, TokenIsReadOnceAtTheStartAndA401LetsTheNextStartRunWithAnEmptyOne) {
    auto started = test::TrustedCloud::start();
    ASSERT_TRUE(started) << started.error().display();
    test::FakeCloud& cloud = *started->cloud;
    env.cloud_origin = cloud.origin();
    env.cloud_roots = [roots = started->roots] { return roots; };
    test::FakeAnswer unauthorized;
    unauthorized.status = 401;
    cloud.respond("GET", "/device/printer/jobs.php", unauthorized);

    // No device_token setting: no Authorization header. The 401 answer clears the
    // token and the running flag, and the task ends by itself.
    start_cloud_now(state, env);
    ASSERT_TRUE(cloud.wait_for_request(1));
    EXPECT_EQ(cloud.requests()[0].header("authorization"), std::nullopt);
    while (state.cloud->running()) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(store.query("SELECT value FROM settings WHERE key = 'device_token'"), "");

    start_cloud_now(state, env);
    const auto second = cloud.wait_for_request(2);
    ASSERT_TRUE(second);
    // "Bearer " with nothing after it; the fake service trims the trailing blank.
    EXPECT_EQ(second->header("authorization"), "Bearer");
    EXPECT_TRUE(state.cloud->running());
    EXPECT_EQ(count_lines("Cloud worker already running; ignoring start"), 0u);
}

}  // namespace
}  // namespace tarvio::app
