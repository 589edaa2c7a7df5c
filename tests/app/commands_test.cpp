// The command bridge driven as the page drives it: a name and a JSON argument
// object in, one JSON answer out, against a real store file.
#include "app/commands.h"

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <condition_variable>
#include <mutex>

#include <optional>
#include <vector>

#include "app/command_args.h"
#include "common/build_settings.h"
#include "support/fake_printer.h"
#include "workers/worker_fixture.h"

namespace tarvio::app {
namespace {

using nlohmann::json;

// One answer of the bridge; when ok is false, value holds the error text.
struct Reply {
    bool ok;
    json value;
};

class CommandsTest : public ::testing::Test {
protected:
    // All three workers' flags are stopped first, so any task a test spawned finds its stop flag
    // raised when the runtime is drained.
    ~CommandsTest() override {
        state.cloud->stop();
        state.dlq->stop();
        state.error->stop();
        test::drain(runtime, clock);
    }

    // Sends one command and waits for its answer; nullopt when it is not taken.
    std::optional<Reply> call(const std::string& name, json args = json::object()) {
        // The answer comes on another thread; the callback sets reply under this mutex and
        // notifies, so the waiter below sees it set.
        std::mutex m;
        std::condition_variable cv;
        std::optional<Reply> reply;
        bool taken = invoke_handler(
            name, std::move(args),
            [&](bool ok, json value) {
                std::lock_guard lock(m);
                reply = Reply{ok, std::move(value)};
                cv.notify_all();
            },
            state, env);
        // A name the bridge does not take gets no callback, so nothing is awaited.
        if (!taken) {
            return std::nullopt;
        }
        std::unique_lock lock(m);
        // When no answer comes within 20 seconds the expectation fails, but the empty reply is
        // still returned, so each caller's ASSERT on it stops the test there.
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return reply.has_value(); }));
        return reply;
    }

    ManualClock clock;
    test::TestStore store;
    // The handlers share the store's locked connection and get three separate flag sets, one per
    // worker.
    AppState state{store.db, std::make_shared<workers::WorkerFlags>(),
                   std::make_shared<workers::WorkerFlags>(),
                   std::make_shared<workers::WorkerFlags>()};
    Runtime runtime;
    test::NoPrinters spooler;
    test::NoEvents events;
    // The spooler and event sink are the test doubles, and the cloud origin is a loopback port
    // that refuses connections. The roots come from the build's certificates, and the last
    // function returns 0 for any input.
    WorkerEnv env{
        runtime,
        clock,
        spooler,
        events,
        "https://127.0.0.1:1",  // refuses: the cloud worker only backs off
        [roots = net::RootStore::from_pem(build::root_certificates()).value()] { return roots; },
        [](std::uint64_t) -> std::uint64_t { return 0; }};
};

// Case, a trailing space, a dash, a prefixed form and the empty name each differ from a real
// command name, so none is taken.
TEST_F(CommandsTest, NamesMatchExactly) {
    for (const char* name :
         {"Get_settings", "get_settings ", "get-settings", "plugin:app|version", ""}) {
        EXPECT_FALSE(call(name).has_value()) << name;
    }
}

// The keys come out sorted because the JSON object keeps its keys in order.
TEST_F(CommandsTest, NewStoreAnswersThreeEmptyStrings) {
    auto reply = call("get_settings");
    ASSERT_TRUE(reply && reply->ok);
    EXPECT_EQ(reply->value.dump(), R"({"code":"","paired":"","uuid":""})");
}

TEST_F(CommandsTest, SavedSettingsComeBackAsStrings) {
    // The second "paired" replaces the first rather than adding a row, and "other" is stored but
    // is not one of the keys that get_settings returns. That leaves 4 rows: uuid, code, paired and
    // other. The "extra" argument is ignored.
    for (auto [key, value] : {std::pair{"uuid", "3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b"},
                              {"code", "4821"},
                              {"paired", "true"},
                              {"paired", "true"},
                              {"other", "kept apart"}}) {
        auto reply = call("save_settings", {{"key", key}, {"value", value}, {"extra", 1}});
        ASSERT_TRUE(reply && reply->ok) << key;
        EXPECT_TRUE(reply->value.is_null());
    }
    auto reply = call("get_settings");
    ASSERT_TRUE(reply && reply->ok);
    EXPECT_EQ(reply->value.dump(),
              R"({"code":"4821","paired":"true","uuid":"3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b"})");
    EXPECT_EQ(store.count("settings"), 4);
}

// Each answer names the first argument that fails: a missing key, a wrong JSON type, or an integer
// outside u16 (70000 and -1). Null arguments count as missing keys. The settings table stays empty
// afterwards, so no refused body ran.
TEST_F(CommandsTest, BadArgumentsAreRefusedBeforeTheBodyRuns) {
    struct Case {
        const char* command;
        json args;
        const char* answer;
    } cases[] = {
        {"save_settings",
         {{"key", "uuid"}},
         "invalid args `value` for command `save_settings`: command save_settings missing required "
         "key value"},
        {"save_settings",
         {{"key", 5}, {"value", "x"}},
         "invalid args `key` for command `save_settings`: invalid type: integer `5`, expected a "
         "string"},
        {"save_settings", json(nullptr),
         "invalid args `key` for command `save_settings`: command save_settings missing required "
         "key key"},
        {"test_printer_connection",
         {{"host", "127.0.0.1"}, {"port", 70000}},
         "invalid args `port` for command `test_printer_connection`: invalid value: integer "
         "`70000`, expected u16"},
        {"test_printer_connection",
         {{"host", "127.0.0.1"}, {"port", "9100"}},
         "invalid args `port` for command `test_printer_connection`: invalid type: string "
         "\"9100\", "
         "expected u16"},
        {"test_printer_connection",
         {{"host", "127.0.0.1"}, {"port", -1}},
         "invalid args `port` for command `test_printer_connection`: invalid value: integer `-1`, "
         "expected u16"},
        {"test_printer_connection",
         {{"host", "127.0.0.1"}, {"port", 9100.5}},
         "invalid args `port` for command `test_printer_connection`: invalid type: floating point "
         "`9100.5`, expected u16"},
        {"test_printer_connection",
         {{"port", 9100}},
         "invalid args `host` for command `test_printer_connection`: command "
         "test_printer_connection missing required key host"},
    };
    for (const auto& c : cases) {
        auto reply = call(c.command, c.args);
        ASSERT_TRUE(reply.has_value()) << c.answer;
        EXPECT_FALSE(reply->ok) << c.answer;
        EXPECT_EQ(reply->value, json(c.answer));
    }
    EXPECT_EQ(store.count("settings"), 0);
}

// A whole number in range is a port whether the JSON object holds it as signed or
// unsigned: parsing gives unsigned, an object built in code keeps its type.
TEST(PortArgument, WholeNumbersInRangeAreReadWhateverTheirStoredSign) {
    // 9100 is stored both as signed and as unsigned; 0 and 65535 are the ends of the range.
    // json::parse yields unsigned, so every stored form must read the same.
    struct Case {
        json port;
        std::uint16_t read;
    } cases[] = {
        {json(std::int64_t{9100}), 9100}, {json(std::uint64_t{9100}), 9100},
        {json(std::int64_t{0}), 0},       {json(std::int64_t{65535}), 65535},
        {json::parse("9100"), 9100},      {json(std::uint64_t{65535}), 65535},
    };
    for (const auto& c : cases) {
        auto port = read_u16_arg(json{{"port", c.port}}, "test_printer_connection", "port");
        ASSERT_TRUE(port) << c.port.dump() << ": " << port.error().display();
        EXPECT_EQ(*port, c.read) << c.port.dump();
    }
    // The largest uint64 is refused, and the message prints the full number rather than a wrapped
    // one.
    auto huge = read_u16_arg(json{{"port", std::numeric_limits<std::uint64_t>::max()}},
                             "test_printer_connection", "port");
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().display(),
              "invalid args `port` for command `test_printer_connection`: invalid value: integer "
              "`18446744073709551615`, expected u16");
}

// Two dead letters are inserted directly, so the count is 2 while neither worker runs.
TEST_F(CommandsTest, StatisticsFollowTheRunningFlags) {
    store.exec(
        "INSERT INTO dead_letter_queue(job_id, base64, dest_type, last_error) "
        "VALUES (1, 'SGk=', 'Raw9100', 'x'), (2, 'SGk=', 'Raw9100', 'x')");
    auto dlq = call("get_dlq_stats", {{"ignored", true}});
    ASSERT_TRUE(dlq && dlq->ok);
    EXPECT_EQ(dlq->value.dump(), R"({"count":2,"running":false})");
    auto error = call("get_error_stats");
    ASSERT_TRUE(error && error->ok);
    EXPECT_EQ(error->value.dump(), R"({"count":0,"running":false})");

    // Starting the cloud sets both the dlq and the error running flag, and stopping it clears both
    // at once.
    ASSERT_TRUE(call("start_cloud_now")->value.is_null());
    EXPECT_EQ(call("get_dlq_stats")->value["running"], true);
    EXPECT_EQ(call("get_error_stats")->value["running"], true);

    ASSERT_TRUE(call("stop_cloud_now")->value.is_null());
    // False at once, while the stopped tasks have not yet reached their look.
    EXPECT_EQ(call("get_dlq_stats")->value["running"], false);
    EXPECT_EQ(call("get_error_stats")->value["running"], false);
}

// With both tables gone, every store step fails, and the store's error text becomes the answer.
TEST_F(CommandsTest, StoreFailureAnswersItsTextAndFreesTheLock) {
    store.exec("DROP TABLE settings");
    store.exec("DROP TABLE dead_letter_queue");
    for (const char* name : {"get_settings", "get_dlq_stats"}) {
        auto reply = call(name);
        ASSERT_TRUE(reply.has_value());
        EXPECT_FALSE(reply->ok);
        EXPECT_THAT(reply->value.get<std::string>(), ::testing::StartsWith("no such table:"))
            << name;
    }
    auto save = call("save_settings", {{"key", "k"}, {"value", "v"}});
    EXPECT_EQ(save->value, json("no such table: settings"));
    // The lock was released on the failing paths.
    auto error = call("get_error_stats");
    ASSERT_TRUE(error && error->ok);
}

TEST_F(CommandsTest, WorkerCommandsAnswerNull) {
    // The second start_dlq_worker finds the flag already set and starts nothing, yet it is
    // answered null like the first.
    for (const char* name : {"start_dlq_worker", "start_dlq_worker", "stop_dlq_worker",
                             "start_error_worker", "stop_error_worker", "stop_cloud_now"}) {
        auto reply = call(name);
        ASSERT_TRUE(reply && reply->ok) << name;
        EXPECT_TRUE(reply->value.is_null()) << name;
    }
}

// Commands share a bounded pool. Some wait there for the store's lock (held by a
// worker through a pause, here until released): more of them than the pool has
// threads, with others behind them, must all be answered once the lock is free.
TEST_F(CommandsTest, CommandsWaitingForTheStoreLockDoNotStopThePool) {
    // A task holds the store's lock from inside with_lock until release is set; the main thread
    // waits until held shows the lock is taken.
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    runtime.spawn(
        [&] {
            state.db->with_lock([&](queue::Database&) {
                std::unique_lock lock(m);
                held = true;
                cv.notify_all();
                cv.wait(lock, [&] { return release; });
                return 0;
            });
        },
        "error-worker");
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
    }
    const char* names[] = {"start_cloud_now", "get_settings", "stop_cloud_now", "get_dlq_stats",
                           "stop_dlq_worker"};
    // Four rounds of the five names per pool thread; with a pool of 4 threads that makes 80 calls,
    // far more lock waiters than threads.
    const int calls = 4 * static_cast<int>(Runtime::kShortTaskThreads) * std::size(names);
    int answered = 0;
    for (int i = 0; i < calls; ++i) {
        // Every call must be taken at once; the callback only counts answers, under m.
        ASSERT_TRUE(invoke_handler(
            names[i % std::size(names)], json::object(),
            [&](bool, json) {
                std::lock_guard lock(m);
                ++answered;
                cv.notify_all();
            },
            state, env));
    }
    // Release is set only after all calls are queued, so they have piled up behind the held lock.
    std::unique_lock lock(m);
    release = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return answered == calls; }))
        << answered << " of " << calls;
}

// Connection tests to a printer that never answers wait for seconds each; however
// many there are, the page's commands are answered meanwhile.
TEST_F(CommandsTest, HangingPrinterTestsLeaveThePoolToTheOtherCommands) {
    // A printer whose backlog is full never completes the handshake, so each test against it
    // waits.
    test::FakePrinter printer(test::FakePrinter::Mode::FullBacklog);
    std::mutex m;
    std::condition_variable cv;
    std::vector<Reply> tests;
    // Twice the pool's thread count, so the printer tests alone could occupy every thread.
    const std::size_t calls = 2 * Runtime::kShortTaskThreads;
    for (std::size_t i = 0; i < calls; ++i) {
        ASSERT_TRUE(invoke_handler(
            "test_printer_connection", {{"host", "127.0.0.1"}, {"port", printer.port()}},
            [&](bool ok, json value) {
                std::lock_guard lock(m);
                tests.push_back(Reply{ok, std::move(value)});
                cv.notify_all();
            },
            state, env));
    }
    // get_settings must be answered while the printer tests still hang, and tests being empty
    // proves none of them had ended before it.
    auto settings = call("get_settings");
    ASSERT_TRUE(settings && settings->ok);
    {
        std::lock_guard lock(m);
        EXPECT_TRUE(tests.empty()) << "get_settings waited for a printer test";
    }

    // The printer's backlog is let go and its port closed: the tests still waiting
    // end, one way or the other, within seconds instead of their time-outs.
    printer.set_mode(test::FakePrinter::Mode::Refuse);
    std::unique_lock lock(m);
    // 60 seconds bounds the wait for every printer test to end, by success or by failure.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return tests.size() == calls; }));
}

TEST_F(CommandsTest, PrinterTestThroughTheBridge) {
    test::FakePrinter printer;
    // A fake printer in its default mode accepts, and the answer names the host and port given.
    auto reply = call("test_printer_connection", {{"host", "127.0.0.1"}, {"port", printer.port()}});
    ASSERT_TRUE(reply && reply->ok);
    EXPECT_EQ(
        reply->value,
        json(fmt::format("Success: Connected to 127.0.0.1:{} and sent test data", printer.port())));
}

}  // namespace
}  // namespace tarvio::app
