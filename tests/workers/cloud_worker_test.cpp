/*
 * Tests the cloud polling worker: its pure helpers first, then whole rounds through a fixture. The
 * fixture runs cloud_worker on a runtime thread against a fake HTTPS cloud, with a manual clock, a
 * test store, a recording spooler, an event sink and a scripted random source. Each test queues
 * replies for the jobs path and starts the worker. It then steps the worker from one pause to the
 * next with current_pause, end_pause and run_to_pause. Finally it checks the captured log, the ack
 * requests, the settings rows and the dead letter queue rows.
 */
#include "workers/cloud_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/task.h"
#include "fake_cloud/fake_cloud.h"
#include "support/recording_spooler.h"
#include "support/trusted_cloud.h"
#include "worker_fixture.h"

namespace tarvio::workers {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using test::Repeat;

// answer() queues replies on kJobs, and ack_bodies() keeps only the requests sent to kAck.
constexpr std::string_view kJobs = "/device/printer/jobs.php";
constexpr std::string_view kAck = "/device/printer/ack.php";

// Only an optional single plus followed by decimal digits counts; spaces, a minus sign, hex, a
// lone plus or a value above 2^64-1 all read as 0. An absent setting also reads as 0.
TEST(ParseLastAck, ReadsOnlyAnOptionalPlusAndDigitsWithin64Bits) {
    const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
        {std::nullopt, 0},
        {"", 0},
        {"7", 7},
        {"+7", 7},
        {"007", 7},
        {" 7", 0},
        {"7 ", 0},
        {"-7", 0},
        {"++7", 0},
        {"+", 0},
        {"0x7", 0},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", 0},
    };
    for (const auto& [value, expected] : cases) {
        // The input is printed quoted, or as "none", so a failing case can be told apart.
        EXPECT_EQ(parse_last_ack(value), expected) << (value ? "\"" + *value + "\"" : "none");
    }
}

// The cut lands at eight bytes but never inside a UTF-8 sequence; it falls back to the last whole
// character.
TEST(TokenPrefix, KeepsWholeCharactersOfTheFirstEightBytes) {
    EXPECT_EQ(token_prefix("abcdefghijkl"), "abcdefgh");
    EXPECT_EQ(token_prefix("abcdefgh"), "abcdefgh");
    EXPECT_EQ(token_prefix("abc"), "abc");
    EXPECT_EQ(token_prefix(""), "");
    EXPECT_EQ(token_prefix("abcdefg\xC3\xA9xyz"), "abcdefg") << "é spans bytes 8 and 9";
    // Here é fills bytes 7 and 8, so exactly eight bytes stay.
    EXPECT_EQ(token_prefix("abcdef\xC3\xA9xyz"), "abcdef\xC3\xA9");
}

TEST(StatusText, CodeAndReasonPhrase) {
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    EXPECT_EQ(status_text(404), "404 Not Found");
    // An unknown code keeps its number and gets a placeholder phrase.
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// The range is inclusive at both ends. Across 2000 draws over four values, missing one is
// practically impossible, and random(0) must give 0.
TEST(UniformRandom, StaysWithinZeroToMaxAndReachesBothEnds) {
    RandomSource random = uniform_random();
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::uint64_t r = random(3);
        ASSERT_LE(r, 3u);
        seen.insert(r);
    }
    EXPECT_EQ(seen, (std::set<std::uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(random(0), 0u);
}

// The worker thread emits while the test thread reads, so both sides lock. events() returns a copy
// so it can be read outside the lock.
class RecordingEvents final : public EventSink {
public:
    void emit(std::string_view event, std::string_view payload) override {
        std::lock_guard lock(m_mutex);
        // Stored as "event payload", e.g. "auth-error null".
        m_events.emplace_back(std::string(event) + " " + std::string(payload));
    }
    std::vector<std::string> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// A job as the service lists it.
std::string job_json(std::string_view id, std::string_view extra = R"("alias":"kitchen")") {
    // The id goes in unquoted, so very large ids stay JSON numbers. extra is spliced in as it
    // stands, and alias kitchen is added unless extra already names an alias. For example,
    // job_json("5", R"("copies":0)") gives
    // {"id":5,"contentType":"text/plain","base64":"SGk=","copies":0,"alias":"kitchen"}.
    return std::string(R"({"id":)") + std::string(id) + R"(,"contentType":"text/plain",)" +
           R"("base64":"SGk=",)" + std::string(extra) +
           (extra.find("alias") == std::string_view::npos ? R"(,"alias":"kitchen"})" : "}");
}
std::string list(std::initializer_list<std::string> jobs) {
    std::string body = "[";
    for (const auto& job : jobs) {
        // A comma goes before every job but the first, because the body is longer than "[" only
        // after the first; no jobs give "[]".
        body += (body.size() > 1 ? "," : "") + job;
    }
    return body + "]";
}

class CloudWorkerTest : public ::testing::Test {
protected:
    // Throws if the fake cloud cannot start, so no test runs without a server. origin is copied
    // into a member, so a test can overwrite it before start().
    CloudWorkerTest() {
        auto started = test::TrustedCloud::start();
        if (!started) {
            throw std::runtime_error(started.error().display());
        }
        cloud = std::move(started->cloud);
        roots = std::move(started->roots);
        origin = cloud->origin();
    }
    // The destructor body runs before any member is destroyed, so the worker is stopped while the
    // store, spooler and cloud it uses still exist.
    ~CloudWorkerTest() override { test::stop_and_drain(runtime, stop, clock); }

    void start(std::optional<std::string> token = std::nullopt) {
        // Every draw records its maximum and returns random_value, both under random_mutex because
        // the worker thread calls this. Tests read random_maxima to see when draws happen and over
        // what range.
        CloudWorkerEnv env{clock, spooler, events, origin, roots, [this](std::uint64_t max) {
                               std::lock_guard lock(random_mutex);
                               random_maxima.push_back(max);
                               return random_value;
                           }};
        // The thread name "cloud-worker" shows up in every log line, as the first test checks.
        runtime.spawn(
            [this, env = std::move(env), token = std::move(token)] {
                cloud_worker(env, store.db, stop, flags, token, unstored);
            },
            "cloud-worker");
    }
    // Replies are served in the order they were queued, one per round; Repeat::Yes keeps serving a
    // reply in every later round.
    void answer(std::string body, int status = 200, Repeat repeat = Repeat::No) {
        test::FakeAnswer reply;
        reply.status = status;
        reply.body = std::move(body);
        cloud->respond("GET", std::string(kJobs), std::move(reply), repeat);
    }
    // Yields "" when the key has no row, which tests use as "not stored".
    std::string setting(std::string_view key) {
        return store.query("SELECT value FROM settings WHERE key = '" + std::string(key) + "'");
    }
    // The worker's own lines, without printer output's.
    std::vector<std::string> worker_messages() const {
        return capture.messages_of("][tarvio_print][");
    }
    std::vector<std::string> ack_bodies() const {
        std::vector<std::string> bodies;
        for (const auto& request : cloud->requests()) {
            if (request.path == kAck) {
                bodies.push_back(request.body);
            }
        }
        return bodies;
    }
    // The pauses (seconds) of the next `n` rounds.
    std::vector<std::int64_t> round_pauses(int n) {
        std::vector<std::int64_t> pauses;
        for (int i = 0; i < n; ++i) {
            pauses.push_back(
                std::chrono::duration_cast<std::chrono::seconds>(test::current_pause(clock))
                    .count());
            test::end_pause(clock);
        }
        return pauses;
    }

    std::unique_ptr<test::FakeCloud> cloud;
    std::shared_ptr<const net::RootStore> roots;
    std::string origin;
    ManualClock clock;
    test::TestStore store;
    test::RecordingSpooler spooler;
    RecordingEvents events;
    std::mutex random_mutex;
    std::vector<std::uint64_t> random_maxima;
    std::uint64_t random_value = 0;
    std::shared_ptr<WorkerFlags> flags = std::make_shared<WorkerFlags>();
    // flags is declared above stop, so it is built first and stop can be taken from it.
    StopFlag stop = flags->start()->stop;
    UnstoredAck unstored;
    Runtime runtime;
    log::Capture capture;
};

// The list arrives unsorted as 3, 1, 2. Jobs are handled in ascending order, ids up to the stored
// last ack (1) are skipped, and each printed job is acknowledged before the next. A handled list
// pauses 5 s.
TEST_F(CloudWorkerTest, SortsSkipsAcknowledgedAndHandlesTheRestInOrder) {
    store.exec("INSERT INTO settings VALUES ('last_ack_job_id', '1')");
    answer(list({job_json("3"), job_json("1"), job_json("2")}));
    start();
    EXPECT_EQ(test::current_pause(clock), 5s);

    const auto messages = worker_messages();
    ASSERT_EQ(messages.size(), 13u);
    EXPECT_THAT(std::vector(messages.begin(), messages.begin() + 9),
                ElementsAre("Last ack job id: 1", "got printing job #1",
                            "Skipping job 1 (already acked, last_ack=1)", "got printing job #2",
                            "Job has no IP specified, using usb interface",
                            "Job #2 printing to Windows spooler: kitchen", "acting.. 2",
                            StartsWith("Ack response: HttpResponse"), "got printing job #3"));
    EXPECT_EQ(messages[11], "acting.. 3");
    EXPECT_EQ(setting("last_ack_job_id"), "3");
    EXPECT_THAT(ack_bodies(), ElementsAre("id=2", "id=3"));
    EXPECT_EQ(spooler.writes().size(), 2u);
    // Every line, printer output included, carries the worker's thread name.
    for (const std::string& line : capture.lines()) {
        EXPECT_THAT(line, HasSubstr("[cloud-worker/tarvio-runtime]"));
    }
}

// With no setting the last ack is 0, so job 0 counts as already acknowledged. An empty list also
// pauses 5 s.
TEST_F(CloudWorkerTest, WithoutASettingIdZeroIsSkippedAndAnEmptyListPausesFiveSeconds) {
    answer(list({job_json("0")}));
    answer("[]");
    start("secret-token-value");
    EXPECT_EQ(test::current_pause(clock), 5s);
    test::end_pause(clock);
    EXPECT_EQ(test::current_pause(clock), 5s);
    EXPECT_THAT(worker_messages(),
                ElementsAre("Last ack job id: 0", "got printing job #0",
                            "Skipping job 0 (already acked, last_ack=0)", "Last ack job id: 0"));
    EXPECT_EQ(cloud->requests().at(0).header("authorization"), "Bearer secret-token-value");
    // The token goes out whole as a Bearer header.
    EXPECT_FALSE(capture.contains("Using device token for auth secret-t…"))
        << "the token's prefix is a Debug line, below the minimum level";
}

// copies 0 still prints once, so start_document is called exactly once for job 5.
TEST_F(CloudWorkerTest, SpoolerJobWithCopiesZeroPrintsOnceAndAFailureGoesToTheDeadLetterQueue) {
    answer(list({job_json("5", R"("copies":0)")}));
    answer(list({job_json("6", R"("copies":2)")}));
    start();
    ASSERT_EQ(test::current_pause(clock), 5s);
    EXPECT_EQ(std::count(spooler.calls().begin(), spooler.calls().end(),
                         "start_document(Tarvio Print Job, RAW)"),
              1);
    ASSERT_EQ(spooler.writes().size(), 1u);
    EXPECT_EQ(spooler.writes()[0],
              (std::vector<std::uint8_t>{'H', 'i', 0x1B, 0x64, 0x06, 0x1D, 0x56, 0x00}));

    // The printer's queue is missing for a moment: the job waits in the dead letter
    // queue under its own type, with the printer's name, and is acknowledged.
    spooler.fail(test::RecordingSpooler::Op::Open);
    // Ending the pause runs the second round, which receives job 6 and meets the failing open.
    test::end_pause(clock);
    ASSERT_EQ(test::current_pause(clock), 5s);
    EXPECT_TRUE(
        capture.contains("Windows spooler print error for job 6: Could not open printer "
                         "'kitchen'"));
    EXPECT_TRUE(capture.contains("Job 6 added to dead letter queue for retry"));
    // quote() shows NULL for the host and port columns that a spooler target leaves empty.
    EXPECT_EQ(store.query("SELECT job_id || '/' || copies || '/' || dest_type || '/' || "
                          "quote(dest_host) || '/' || quote(dest_port) || '/' || dest_queue || "
                          "'/' || base64 || '/' || last_error FROM dead_letter_queue"),
              "6/2/Spooler/NULL/NULL/kitchen/SGk=/Could not open printer 'kitchen'");
    EXPECT_EQ(setting("last_ack_job_id"), "6");
    EXPECT_THAT(ack_bodies(), ElementsAre("id=5", "id=6"));
}

// Dropping the table makes queuing the failed job fail. The job is then neither acknowledged nor
// stored as the last ack, and Repeat::Yes keeps offering it.
TEST_F(CloudWorkerTest, SpoolerJobThatCannotBeQueuedIsNeitherStoredNorAcknowledged) {
    answer(list({job_json("7")}), 200, Repeat::Yes);
    spooler.fail(test::RecordingSpooler::Op::Open);
    store.exec("DROP TABLE dead_letter_queue");
    start();
    ASSERT_EQ(test::current_pause(clock), 5s);
    EXPECT_THAT(worker_messages(),
                ::testing::Contains(StartsWith("Failed to add job 7 to DLQ: no such table")));
    EXPECT_EQ(setting("last_ack_job_id"), "");
    EXPECT_TRUE(ack_bodies().empty());
}

TEST_F(CloudWorkerTest, FailedNetworkPrintsGoToTheDeadLetterQueueAndAreAcknowledged) {
    // Port 0 refuses every connection at once.
    answer(list({job_json("9", R"("ip":"127.0.0.1","port":0,"copies":0)"),
                 job_json("9", R"("ip":"127.0.0.1","port":0,"copies":3)")}));
    start();
    test::run_to_pause(clock, 5s);
    EXPECT_EQ(store.query("SELECT group_concat(job_id || '/' || copies || '/' || dest_type || '/' "
                          "|| dest_host || '/' || dest_port || '/' || coalesce(dest_queue, '-') "
                          "|| '/' || last_error, ' ') FROM dead_letter_queue"),
              "9/1/Raw9100/127.0.0.1/0/-/connect_timeout 127.0.0.1:0 "
              "9/3/Raw9100/127.0.0.1/0/-/connect_timeout 127.0.0.1:0");
    EXPECT_EQ(setting("last_ack_job_id"), "9");
    EXPECT_THAT(ack_bodies(), ElementsAre("id=9", "id=9"));
    const auto messages = worker_messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Job has IP: 127.0.0.1, port: 0, using network interface"),
              2);
    EXPECT_EQ(
        std::count(messages.begin(), messages.end(), "print error: connect_timeout 127.0.0.1:0"),
        2);
    EXPECT_EQ(
        std::count(messages.begin(), messages.end(), "Job 9 added to dead letter queue for retry"),
        2);

    // The next round skips both.
    answer(list({job_json("9", R"("ip":"127.0.0.1","port":0)")}));
    test::end_pause(clock);
    test::run_to_pause(clock, 5s);
    EXPECT_TRUE(capture.contains("Skipping job 9 (already acked, last_ack=9)"));
    EXPECT_EQ(ack_bodies().size(), 2u);
}

TEST_F(CloudWorkerTest, IpWithoutPortUsesPort9100AndAnEmptyIpTakesTheNetworkPath) {
    // A missing port gives 9100. An empty IP still takes the network path, with port 0, and is
    // stored as an empty host rather than NULL.
    answer(list({job_json("1", R"("ip":"127.0.0.1")"), job_json("2", R"("ip":"","port":0)")}));
    start();
    test::run_to_pause(clock, 5s);
    EXPECT_TRUE(capture.contains("Job has IP: 127.0.0.1, port: 9100, using network interface"));
    EXPECT_TRUE(capture.contains("Resolving address: 127.0.0.1:9100"));
    EXPECT_TRUE(capture.contains("Job has IP: , port: 0, using network interface"));
    EXPECT_EQ(store.query("SELECT quote(dest_host) FROM dead_letter_queue WHERE job_id = 2"), "''");
    EXPECT_TRUE(spooler.calls().empty());
}

// A job whose failure cannot be queued holds the last acknowledged id below it,
// not the jobs behind it: they print once and are remembered until its id is stored.
TEST_F(CloudWorkerTest, JobThatCannotBeQueuedIsNeitherStoredNorAcknowledged) {
    // An id above 2^63 - 1 cannot be stored in the dead letter queue.
    const std::string big = "9223372036854775808";
    // Job 4 prints and is acknowledged. big fails on the network and cannot be queued, so it is
    // not acknowledged. later prints and is acknowledged, but the stored last ack stays at 4.
    const std::string later = "9223372036854775809";
    answer(list({job_json("4"), job_json(big, R"("ip":"127.0.0.1","port":0)"), job_json(later)}),
           200, Repeat::Yes);
    start();
    test::run_to_pause(clock, 5s);
    EXPECT_THAT(worker_messages(),
                ::testing::Contains(StartsWith("Failed to add job " + big + " to DLQ: ")));
    EXPECT_EQ(setting("last_ack_job_id"), "4") << "neither the job nor a later one is stored";
    EXPECT_THAT(ack_bodies(), ElementsAre("id=4", "id=" + later));
    // Counts the opens of the kitchen queue, i.e. spooler prints: job 4 and later.
    const auto opened = [&] {
        return std::count(spooler.calls().begin(), spooler.calls().end(), "open(kitchen)");
    };
    EXPECT_EQ(opened(), 2) << "the job behind the held one printed";

    test::end_pause(clock);
    // The next round offers big again. later is skipped as already handled, without printing or
    // acking again, and the dead letter queue stays empty.
    test::run_to_pause(clock, 5s);
    const auto messages = worker_messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "got printing job #" + big), 2)
        << "the next round handles the job again";
    EXPECT_THAT(messages, ::testing::Contains(StartsWith("Skipping job " + later + " (handled;")));
    EXPECT_EQ(opened(), 2) << "the later job is not printed again";
    EXPECT_THAT(ack_bodies(), ElementsAre("id=4", "id=" + later));
    EXPECT_EQ(setting("last_ack_job_id"), "4");
    EXPECT_EQ(store.count("dead_letter_queue"), 0);
}

TEST_F(CloudWorkerTest, TransportFailuresBackOffToTheCapAndThenDrawFromItsTopPart) {
    // Every poll fails at transport level, so each round is a transport failure.
    origin = "https://127.0.0.1:1";  // nothing listens there
    random_value = 7;
    start();
    // Doubling gives 4, 8, 16 and 32. The next doubling would pass 60, so from then on each pause
    // is 45 plus the draw: 45 + 7 = 52.
    EXPECT_THAT(round_pauses(6), ElementsAre(4, 8, 16, 32, 52, 52));
    EXPECT_EQ(test::current_pause(clock), 52s);  // the seventh round is in its pause
    const auto messages = worker_messages();
    EXPECT_THAT(messages[1], StartsWith("poll error (pretty): "));
    // messages[0] is the last ack line, so the two error forms follow it.
    EXPECT_THAT(messages[2], StartsWith("poll error (debug):  "));
    // Drawn only at the cap, from 45 to 60 seconds.
    std::lock_guard lock(random_mutex);
    // Three draws, each with maximum 15, for the fifth, sixth and seventh rounds; none below the
    // cap.
    EXPECT_THAT(random_maxima, ElementsAre(15, 15, 15));
}

TEST(NextPollInterval, EveryFailureAtTheCapDrawsAPauseFromFortyFiveToSixty) {
    const RandomSource random = uniform_random();
    // Each case doubles to 60 or beyond (64, 120, 90, 60 plus a draw, 120), so every result must
    // fall in 45..60. At least 10 distinct values out of 16 show that the draw spreads them.
    const std::pair<RoundOutcome, std::uint64_t> cases[] = {
        {RoundOutcome::TransportFailure, 32}, {RoundOutcome::TransportFailure, 60},
        {RoundOutcome::BadBody, 45},          {RoundOutcome::BadStatus, 30},
        {RoundOutcome::BadStatus, 60},
    };
    for (const auto& [outcome, interval] : cases) {
        SCOPED_TRACE(std::to_string(interval));
        std::set<std::uint64_t> seen;
        for (int i = 0; i < 500; ++i) {
            const std::uint64_t next = next_poll_interval(interval, outcome, random);
            ASSERT_GE(next, 45u);
            ASSERT_LE(next, 60u);
            seen.insert(next);
        }
        // A fleet that failed together spreads over the range instead of polling in step.
        EXPECT_GE(seen.size(), 10u);
    }
    // Below the cap the pause stays as it was: doubled, plus the draw for a status.
    const auto fixed = [](std::uint64_t) { return std::uint64_t{3}; };
    EXPECT_EQ(next_poll_interval(16, RoundOutcome::TransportFailure, fixed), 32u);
    // Below the cap a bad status doubles and adds the draw: 2*10 + 3 = 23. A transport failure
    // only doubles (16 to 32), and a handled list resets to 5 whatever the interval.
    EXPECT_EQ(next_poll_interval(10, RoundOutcome::BadStatus, fixed), 23u);
    EXPECT_EQ(next_poll_interval(60, RoundOutcome::HandledList, fixed), 5u);
}

TEST_F(CloudWorkerTest, RefusedBodiesAfterAHandledListBackOffFromFive) {
    answer("[]");
    answer("nope", 200, Repeat::Yes);
    start();
    // The empty list gives 5. The refused body then doubles to 10, 20 and 40, and at the cap takes
    // 45 plus a draw of 0.
    EXPECT_THAT(round_pauses(5), ElementsAre(5, 10, 20, 40, 45));
    // Index 2 follows two "Last ack job id" lines, one per round.
    EXPECT_THAT(worker_messages()[2], StartsWith("bad jobs json: "));
    EXPECT_THAT(worker_messages()[2], ::testing::EndsWith(" | body: nope"));
}

TEST_F(CloudWorkerTest, OtherStatusesAddTheRandomPartDrawnFromTheCurrentInterval) {
    answer("[]");
    answer("oops", 500);
    answer("[]");
    answer("\xFF", 599, Repeat::Yes);
    random_value = 5;
    start();
    std::vector<std::int64_t> pauses = round_pauses(2);
    {
        // Changed under the same lock the worker's draws take, since the worker is running.
        std::lock_guard lock(random_mutex);
        random_value = 0;
    }
    const auto more = round_pauses(4);
    pauses.insert(pauses.end(), more.begin(), more.end());
    pauses.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(test::current_pause(clock)).count());
    // 5, then 2*5+5; 5, then 2*5+0, 2*10+0, 2*20+0, and at the cap 45 + 0.
    EXPECT_THAT(pauses, ElementsAre(5, 15, 5, 10, 20, 40, 45));
    std::lock_guard lock(random_mutex);
    // Each draw below the cap uses the current interval as its maximum; at the cap the maximum is
    // 15.
    EXPECT_THAT(random_maxima, ElementsAre(5, 5, 10, 20, 40, 15));
    EXPECT_TRUE(capture.contains("poll http 500 Internal Server Error -> oops"));
    // \xFF is not valid UTF-8, so the log shows the replacement character in its place.
    EXPECT_TRUE(capture.contains("poll http 599 <unknown status code> -> \xEF\xBF\xBD"));
}

// What the service sends reaches the log cut to size, and no value can end a line
// and forge the next one.
TEST_F(CloudWorkerTest, HostileValuesReachTheLogBoundedAndOnOneLineEach) {
    const std::string huge(100 * 1024, 'A');
    // Inside the raw string, \n is a backslash and an n; the JSON decodes it to a newline, which
    // the log must show escaped again.
    const std::string forged = R"(\n[2026-01-01][00:00:00][tarvio_print][INFO][main/main] forged)";
    answer("[" + huge);  // not JSON
    answer(list({job_json("1", R"("ip":")" + huge + R"(")"),
                 job_json("2", R"("ip":"127.0.0.1)" + forged + R"(")"),
                 job_json("3", R"("alias":"kitchen)" + forged + huge + R"(")")}));
    answer(huge, 500);
    answer(huge, 401);
    start();
    // The bad body's round ends in a pause of its own; run_to_pause passes it and stops at the
    // list round's 5 s pause.
    test::run_to_pause(clock, 5s);  // past the bad body, to the list's pause
    test::end_pause(clock);
    ASSERT_EQ(test::current_pause(clock), 10s);  // the 500's
    test::end_pause(clock);
    ASSERT_TRUE(runtime.wait_idle(10s));  // the 401 ends the worker

    // The total counts the leading "[" as well as the 102400 A's, so 102401 bytes.
    const std::string marker = "… [cut: " + std::to_string(huge.size() + 1) + " bytes in all]";
    for (const auto& [start_of_line, cut] : {
             std::pair{"bad jobs json: ", true},
             std::pair{"Job has IP: AAAA", true},
             std::pair{"Job has IP: 127.0.0.1\\n[2026-01-01][00:00:00][tarvio_print]", false},
             std::pair{"Job #3 printing to Windows spooler: kitchen\\n[2026-01-01]", true},
             std::pair{"poll http 500 Internal Server Error -> AAAA", true},
             std::pair{"poll http 401 Unauthorized -> AAAA", true},
         }) {
        EXPECT_THAT(capture.messages(), ::testing::Contains(StartsWith(start_of_line)));
        if (cut) {
            EXPECT_THAT(capture.messages(), ::testing::Contains(::testing::AllOf(
                                                StartsWith(start_of_line), HasSubstr("… [cut: "))));
        }
    }
    EXPECT_THAT(capture.messages(), ::testing::Contains(HasSubstr(marker)));
    for (const std::string& line : capture.lines()) {
        // Every line stays under four times the excerpt limit and holds no carriage return or
        // newline.
        EXPECT_LT(line.size(), 4 * log::kMaxExcerptBytes) << line.substr(0, 200);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line.substr(0, 200);
    }
}

TEST_F(CloudWorkerTest, Unauthorized401UnpairsStopsAndTellsThePage) {
    // A 401 clears the token, marks the device unpaired, raises stop, clears running and emits
    // auth-error. The worker ends without any pause.
    store.exec("INSERT INTO settings VALUES ('device_token', 'tok'), ('paired', 'true')");
    answer("denied", 401);
    start("tok");
    ASSERT_TRUE(runtime.wait_idle(10s));
    EXPECT_EQ(setting("device_token"), "");
    EXPECT_EQ(setting("paired"), "false");
    EXPECT_TRUE(stop->load());
    EXPECT_FALSE(flags->running());
    EXPECT_THAT(events.events(), ElementsAre("auth-error null"));
    EXPECT_THAT(worker_messages(),
                ElementsAre("Last ack job id: 0", "poll http 401 Unauthorized -> denied"));
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(CloudWorkerTest, StopDuringAPauseEndsTheTaskWhenThePauseIsOver) {
    start();
    ASSERT_EQ(test::current_pause(clock), 5s);
    // The stop only takes effect when the pause ends, so the worker neither stops nor logs before
    // that.
    stop->store(true);
    EXPECT_FALSE(capture.contains("Cloud worker stopped"));
    test::end_pause(clock);
    ASSERT_TRUE(runtime.wait_idle(10s));
    EXPECT_TRUE(capture.contains("Cloud worker stopped"));
    EXPECT_EQ(cloud->requests().size(), 1u);
    // running stays true because the stop came from outside, not from the worker.
    EXPECT_TRUE(flags->running()) << "a stop by command is not the task's to undo";
}

TEST_F(CloudWorkerTest, StopDuringAPrintLetsTheRoundFinish) {
    answer(list({job_json("1", R"("ip":"127.0.0.1","port":0)"), job_json("2")}));
    start();
    // The refused network print waits 1 s before its second attempt. Stopping there still lets the
    // round finish: job 1 goes to the dead letter queue, job 2 prints, and both are acknowledged.
    ASSERT_EQ(test::current_pause(clock), 1s);  // between the first print's two attempts
    stop->store(true);
    test::end_pause(clock);
    ASSERT_EQ(test::current_pause(clock), 5s);
    EXPECT_THAT(ack_bodies(), ElementsAre("id=1", "id=2"));
    EXPECT_EQ(setting("last_ack_job_id"), "2");
    EXPECT_EQ(spooler.writes().size(), 1u);
    test::end_pause(clock);
    ASSERT_TRUE(runtime.wait_idle(10s));
    EXPECT_EQ(worker_messages().back(), "Cloud worker stopped");
}

TEST_F(CloudWorkerTest, ClientBuildFailureEndsTheTaskWithoutTouchingTheFlags) {
    // An origin with a path cannot make a client. The worker ends before logging or sending
    // anything, and leaves the flags unchanged.
    origin = "https://127.0.0.1:1/not-an-origin";
    start();
    ASSERT_TRUE(runtime.wait_idle(10s));
    EXPECT_TRUE(worker_messages().empty());
    EXPECT_TRUE(flags->running());
    EXPECT_FALSE(stop->load());
    EXPECT_TRUE(cloud->requests().empty());
}

}  // namespace
}  // namespace tarvio::workers
