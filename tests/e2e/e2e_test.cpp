// The whole program end to end: the real tarvio-printer in a real window, paired
// through its page, polling the fake cloud service on cloud.test, printing on
// fake network printers and through a private cupsd. Each test runs in its own
// network and mount namespace (see world.h).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "world.h"

namespace tarvio::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Optional;

constexpr const char* kToken = "e2e-device-token-0001";

std::size_t count_with(const std::vector<std::vector<std::uint8_t>>& connections,
                       const std::string& needle, std::size_t from = 0) {
    std::size_t n = 0;
    for (std::size_t i = from; i < connections.size(); ++i) {
        n += text_of(connections[i]).find(needle) != std::string::npos;
    }
    return n;
}

// A running process, not one that has ended and waits to be reaped.
bool alive(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A receipt that takes a printer with talk-back (~40 KB/s) about a second per copy.
std::string long_receipt(const std::string& head) {
    std::string text = head + "\n";
    while (text.size() < 40000) {
        text += "Masa 12 - Mercimek corbasi 1 x 45,00\n";
    }
    return text;
}

class EndToEnd : public ::testing::Test {
protected:
    // Starts the program, waits for its page and pairs through it.
    std::unique_ptr<Child> start_and_pair(const std::string& name) {
        auto app = m_world.start_app(name);
        m_window = m_world.wait_for_page(app->pid());
        if (m_window == 0) {
            ADD_FAILURE() << "no page: " << read_file(m_world.tmp / (name + ".err"));
            return app;
        }
        m_world.pair_through_page(m_window);
        if (!wait_until([&] { return m_world.setting("paired") == "true"; })) {
            m_world.screenshot(m_window, m_world.output_dir() / "e2e-pairing-failed.png");
            std::string seen;
            for (const RecordedRequest& r : m_world.cloud->requests()) {
                seen += r.method + " " + r.path + "\n";
            }
            ADD_FAILURE() << "not paired; see e2e-pairing-failed.png; requests:\n"
                          << seen << read_file(m_world.tmp / (name + ".err"))
                          << read_file(m_world.tmp / (name + ".out"));
        }
        return app;
    }

    void close(std::unique_ptr<Child>& app) {
        m_world.x.send_delete_window(m_window);
        const ChildResult result = app->wait(20s);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.code, 0);
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const auto& entry : fs::directory_iterator(m_world.tmp.path())) {
                if (entry.path().extension() == ".err") {
                    std::printf("--- %s:\n%s\n", entry.path().filename().c_str(),
                                read_file(entry.path()).c_str());
                }
            }
        }
    }

    World m_world;
    unsigned long m_window = 0;
};

TEST_F(EndToEnd, PairsThroughThePageThenPrintsOnTheNetworkPrinterAndThroughCups) {
    const std::uint16_t port = m_world.network_printer.port();
    m_world.serve_jobs({
        {.id = 1, .text = "Çay ışık\nToplam: 12,50", .ip = "127.0.0.1", .port = port, .copies = 2},
        {.id = 2, .text = "Mutfak: Şiş köfte\n", .copies = 1},
    });
    auto app = start_and_pair("app");

    // The page's pairing request reached the service.
    const auto requests = m_world.cloud->requests();
    const auto pair = std::find_if(requests.begin(), requests.end(), [](const RecordedRequest& r) {
        return r.method == "POST" && r.path == "/device/printer/pair.php";
    });
    ASSERT_NE(pair, requests.end());
    EXPECT_EQ(pair->body, "uuid=3f2b8c1e-5a7d-4e9f-8b6a-1c2d3e4f5a6b&code=4821");
    EXPECT_EQ(pair->header("x-tarvio-agent"), "TarvioCloudPrint/1.0");
    EXPECT_EQ(pair->header("origin"), "tarvio://localhost");

    // The settings are saved and the worker polls with the token.
    EXPECT_EQ(m_world.setting("uuid"), "3f2b8c1e-5a7d-4e9f-8b6a-1c2d3e4f5a6b");
    EXPECT_EQ(m_world.setting("code"), "4821");
    EXPECT_TRUE(wait_until([&] { return m_world.setting("device_token") == kToken; }));
    ASSERT_TRUE(wait_until([&] { return m_world.job_polls() >= 1; }));
    for (const RecordedRequest& r : m_world.cloud->requests()) {
        if (r.path == "/device/printer/jobs.php") {
            EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kToken);
            EXPECT_EQ(r.header("user-agent"), "TarvioCloudPrint/1.0");
        }
    }

    // Two copies on the network printer, one through CUPS, folded and framed.
    ASSERT_TRUE(m_world.network_printer.wait_for_connections(2, 20s));
    const std::string framed = network_bytes("Cay isik\nToplam: 12,50");
    const auto printed = m_world.network_printer.connections();
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(text_of(printed[0]), framed);
    EXPECT_EQ(text_of(printed[1]), framed);
    ASSERT_TRUE(m_world.cups_printer.wait_for_connections(1, 20s)) << m_world.cupsd.error_log();
    EXPECT_EQ(text_of(m_world.cups_printer.connections()[0]), queue_bytes("Mutfak: Sis kofte\n"));

    ASSERT_TRUE(wait_until([&] { return m_world.acks().size() >= 2; }));
    EXPECT_THAT(m_world.acks(), ElementsAre("id=1", "id=2"));
    EXPECT_EQ(m_world.setting("last_ack_job_id"), "2");

    // The next round skips both.
    ASSERT_TRUE(
        wait_until([&] { return m_world.log().find("Skipping job 2") != std::string::npos; }, 15s));
    EXPECT_EQ(m_world.network_printer.connections().size(), 2u);
    EXPECT_EQ(m_world.cups_printer.connections().size(), 1u);
    EXPECT_EQ(m_world.acks().size(), 2u);

    // The log holds the road of the first job, line by line, in order.
    const std::string date_time = R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\])";
    const std::string worker = R"(\[cloud-worker/tarvio-runtime\] )";
    const std::string app_info = date_time + R"(\[tarvio_print\]\[INFO\])" + worker;
    const std::string print_info = date_time + R"(\[tarvio_print::printing\]\[INFO\])" + worker;
    const std::string shown = "127\\.0\\.0\\.1:" + std::to_string(port);
    const std::vector<std::string> road = {
        // The command's own task starts the worker.
        date_time + R"(\[tarvio_print\]\[INFO\]\[[a-z-]+/[a-z-]+\] Starting cloud print worker$)",
        app_info + "Last ack job id: 0$",
        app_info + "got printing job #1$",
        app_info + "Job has IP: 127\\.0\\.0\\.1, port: " + std::to_string(port) +
            ", using network interface$",
        print_info + "Connecting to " + shown + " \\(attempt 1/2\\)$",
        print_info + "✓ Connected to " + shown + "$",
        print_info + "✓ Data sent successfully to " + shown + "$",
        app_info + "acting\\.\\. 1$",
        app_info + "Ack response: .*$",
        app_info + "got printing job #2$",
        app_info + "Job #2 printing to Windows spooler: kitchen$",
        app_info + "acting\\.\\. 2$",
        app_info + "Last ack job id: 2$",
        app_info + "Skipping job 1 \\(already acked, last_ack=2\\)$",
    };
    std::istringstream lines(m_world.log());
    std::string line;
    std::size_t next = 0;
    while (next < road.size() && std::getline(lines, line)) {
        next += std::regex_search(line, std::regex(road[next]));
    }
    EXPECT_EQ(next, road.size()) << "missing: " << (next < road.size() ? road[next] : "")
                                 << "\n--- log:\n"
                                 << m_world.log();
    close(app);
}

TEST_F(EndToEnd, AnUnauthorizedPollShowsThePairingFormAgainAndForgetsTheToken) {
    auto app = m_world.start_app("app");
    m_window = m_world.wait_for_page(app->pid());
    ASSERT_NE(m_window, 0u) << read_file(m_world.tmp / "app.err");
    const fs::path out = m_world.output_dir();

    // The filled form, as it will be drawn again, and the connected screen.
    m_world.cloud->respond("GET", "/device/printer/jobs.php", {.status = 200, .body = "[]"},
                           Repeat::Yes);
    m_world.fill_pairing_form(m_window);
    m_world.point_at_button(m_window);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(m_world.screenshot(m_window, out / "e2e-form.png"));
    m_world.press_pair_button(m_window);
    ASSERT_TRUE(wait_until([&] { return m_world.job_polls() >= 1; }));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(m_world.screenshot(m_window, out / "e2e-paired.png"));

    m_world.cloud->respond("GET", "/device/printer/jobs.php",
                           {.status = 401, .body = R"({"error":"unauthorized"})"}, Repeat::Yes);
    ASSERT_TRUE(wait_until([&] { return m_world.setting("paired") == "false"; }, 20s));
    EXPECT_EQ(m_world.setting("device_token"), "");
    EXPECT_THAT(m_world.log(), HasSubstr("poll http 401 Unauthorized -> "));

    // The window looks like the filled form again (a focus ring or a caret aside),
    // not like the connected screen.
    long to_form = -1;
    long to_paired = -1;
    wait_until(
        [&] {
            if (!m_world.screenshot(m_window, out / "e2e-after-401.png")) {
                return false;
            }
            to_form = m_world.pixel_difference(out / "e2e-after-401.png", out / "e2e-form.png");
            to_paired = m_world.pixel_difference(out / "e2e-after-401.png", out / "e2e-paired.png");
            return to_form >= 0 && to_paired > 0 && to_form * 10 < to_paired;
        },
        10s);
    RecordProperty("pixels_unlike_form", static_cast<int>(to_form));
    RecordProperty("pixels_unlike_connected", static_cast<int>(to_paired));
    EXPECT_GT(to_paired, 0);
    EXPECT_GE(to_form, 0);
    EXPECT_LT(to_form * 10, to_paired)
        << "pixels unlike the form: " << to_form << ", unlike the connected screen: " << to_paired;

    // No further polls: the worker ended.
    const std::size_t polls = m_world.job_polls();
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(m_world.job_polls(), polls);

    // The form works again: pairing once more brings the token back.
    m_world.cloud->respond("GET", "/device/printer/jobs.php", {.status = 200, .body = "[]"},
                           Repeat::Yes);
    m_world.pair_through_page(m_window);
    EXPECT_TRUE(wait_until([&] { return m_world.setting("device_token") == kToken; }));
    EXPECT_TRUE(wait_until([&] { return m_world.job_polls() > polls; }, 15s));
    close(app);
}

TEST_F(EndToEnd, AJobForAPrinterThatIsDownIsPrintedByTheRetryWorkerOnceItIsBack) {
    FakePrinter& printer = m_world.network_printer;
    printer.set_mode(FakePrinter::Mode::Refuse);
    m_world.serve_jobs(
        {{.id = 7, .text = "Masa 4", .ip = "127.0.0.1", .port = printer.port(), .copies = 1}});
    auto app = start_and_pair("app");

    ASSERT_TRUE(wait_until([&] { return m_world.rows("dead_letter_queue") == 1; }, 30s))
        << m_world.log();
    ASSERT_TRUE(wait_until([&] { return !m_world.acks().empty(); }));
    EXPECT_THAT(m_world.acks(), ElementsAre("id=7"));
    EXPECT_THAT(m_world.log(), HasSubstr("Job 7 added to dead letter queue for retry"));
    printer.set_mode(FakePrinter::Mode::Accept);

    // The retry worker's next round comes 30 s after its first.
    ASSERT_TRUE(printer.wait_for_connections(1, 45s)) << m_world.log();
    EXPECT_EQ(text_of(printer.connections()[0]), network_bytes("Masa 4"));
    EXPECT_TRUE(wait_until([&] { return m_world.rows("dead_letter_queue") == 0; }));
    EXPECT_THAT(m_world.log(), HasSubstr("✓ DLQ job 1 succeeded!"));
    EXPECT_EQ(m_world.rows("error_queue"), 0);
    close(app);
}

TEST_F(EndToEnd, AKillInTheMiddleOfARoundLosesNoJobAndPrintsNothingAcknowledgedAgain) {
    FakePrinter& printer = m_world.network_printer;
    FakePrinter& down = m_world.cups_printer;  // the second network printer, off for now
    down.set_mode(FakePrinter::Mode::Refuse);
    std::vector<Job> jobs = {
        {.id = 11, .text = "job-11", .ip = "127.0.0.1", .port = down.port(), .copies = 1}};
    for (std::uint64_t id = 12; id <= 17; ++id) {
        jobs.push_back({.id = id,
                        .text = "job-" + std::to_string(id),
                        .ip = "127.0.0.1",
                        .port = printer.port(),
                        .copies = 3});
    }
    m_world.serve_jobs(jobs);
    auto app = start_and_pair("first");

    // Job 11 failed into the retry queue; kill the program half-way through the rest.
    ASSERT_TRUE(wait_until([&] { return printer.accepted() >= 7; }, 30s)) << m_world.log();
    ::kill(app->pid(), SIGKILL);
    app->wait(10s);
    const auto acked_before = m_world.acks();
    const std::size_t printed_before = printer.accepted();
    ASSERT_TRUE(printer.wait_for_connections(printed_before));
    EXPECT_EQ(m_world.rows("dead_letter_queue"), 1);
    EXPECT_THAT(acked_before, ::testing::Contains("id=11"));
    ASSERT_LT(acked_before.size(), jobs.size()) << "the kill came after the round";

    // Back up: the page starts the worker by itself, the retry worker's first round
    // prints job 11, the cloud worker the jobs not yet acknowledged.
    down.set_mode(FakePrinter::Mode::Accept);
    app = m_world.start_app("second");
    m_window = m_world.wait_for_page(app->pid());
    ASSERT_NE(m_window, 0u) << read_file(m_world.tmp / "second.err");
    ASSERT_TRUE(wait_until([&] { return m_world.setting("last_ack_job_id") == "17"; }, 30s))
        << m_world.log();
    ASSERT_TRUE(down.wait_for_connections(1, 20s));
    EXPECT_EQ(text_of(down.connections()[0]), network_bytes("job-11"));
    EXPECT_TRUE(wait_until([&] { return m_world.rows("dead_letter_queue") == 0; }));
    ASSERT_TRUE(wait_until([&] { return m_world.acks().back() == "id=17"; }, 15s));

    const auto printed = printer.connections();
    for (std::uint64_t id = 12; id <= 17; ++id) {
        SCOPED_TRACE("job " + std::to_string(id));
        const std::string text = "job-" + std::to_string(id);
        const bool acked =
            std::count(acked_before.begin(), acked_before.end(), "id=" + std::to_string(id)) > 0;
        if (acked) {
            // Acknowledged before the kill: printed then, never again.
            EXPECT_EQ(count_with(printed, text), 3u);
            EXPECT_EQ(count_with(printed, text, printed_before), 0u);
        } else {
            // Not acknowledged: printed in full after the restart (copies printed
            // before the kill may come twice, the job is never lost).
            EXPECT_EQ(count_with(printed, text, printed_before), 3u);
        }
    }
    for (const auto& c : printed) {
        const std::string bytes = text_of(c);
        EXPECT_TRUE(std::any_of(jobs.begin() + 1, jobs.end(), [&](const Job& job) {
            return bytes == network_bytes(job.text);
        })) << bytes;
    }
    // Each acknowledgement once (a kill between storing an id and posting it may
    // leave one out; the last job's is there).
    const auto all_acks = m_world.acks();
    for (std::uint64_t id = 11; id <= 17; ++id) {
        EXPECT_LE(std::count(all_acks.begin(), all_acks.end(), "id=" + std::to_string(id)), 1)
            << id;
    }
    EXPECT_EQ(all_acks.back(), "id=17");
    close(app);
}

// Closing the window while a job prints its copies: the window goes at once, the
// process finishes that job and records it behind it, then ends. The next start
// prints the rest; no job comes twice.
TEST_F(EndToEnd, ClosingTheWindowMidPrintFinishesTheJobInHandAndARestartPrintsNothingTwice) {
    FakePrinter& printer = m_world.network_printer;
    printer.set_mode(FakePrinter::Mode::TalkBack);
    const std::string first = long_receipt("job-31");
    m_world.serve_jobs({
        {.id = 31, .text = first, .ip = "127.0.0.1", .port = printer.port(), .copies = 3},
        {.id = 32, .text = "job-32", .ip = "127.0.0.1", .port = printer.port(), .copies = 1},
    });
    m_world.save_pairing(kToken);
    auto app = m_world.start_app("first");
    m_window = m_world.wait_for_page(app->pid());
    ASSERT_NE(m_window, 0u) << read_file(m_world.tmp / "first.err");
    ASSERT_TRUE(wait_until([&] { return printer.accepted() >= 1; }, 30s)) << m_world.log();

    m_world.x.send_delete_window(m_window);
    ASSERT_TRUE(
        wait_until([&] { return m_world.x.find_window(app->pid(), "Tarvio Printer") == 0; }, 5s));
    EXPECT_TRUE(alive(app->pid())) << "the window stayed until the process ended";
    // Started again at once, while the first still finishes its job: it waits for
    // the first to end instead of handing over to it or running beside it.
    auto second = m_world.start_app("second");
    const ChildResult result = app->wait(30s);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.code, 0);
    EXPECT_THAT(read_file(m_world.tmp / "second.out"), ::testing::Not(HasSubstr("DB path: ")))
        << "the second start ran beside the first";
    // Its standard output: the log file may be begun afresh by the second.
    const std::string log = read_file(m_world.tmp / "first.out");
    EXPECT_THAT(log, HasSubstr("The window was closed: waiting up to 10 s for 1 job(s) in hand to "
                               "finish printing and be recorded"));
    const std::string done = "The window was closed: the jobs in hand are done after ";
    const auto at = log.find(done);
    ASSERT_NE(at, std::string::npos) << log;
    RecordProperty("wait_after_close_ms", std::atoi(log.c_str() + at + done.size()));
    EXPECT_EQ(count_with(printer.connections(), "job-31"), 3u) << "every copy of the job in hand";
    EXPECT_EQ(m_world.setting("last_ack_job_id"), "31");

    app = std::move(second);
    m_window = m_world.wait_for_page(app->pid());
    ASSERT_NE(m_window, 0u) << read_file(m_world.tmp / "second.err");
    ASSERT_TRUE(wait_until([&] { return m_world.setting("last_ack_job_id") == "32"; }, 30s))
        << m_world.log();
    ASSERT_TRUE(wait_until([&] { return count_with(printer.connections(), "job-32") == 1; }));
    EXPECT_EQ(count_with(printer.connections(), "job-31"), 3u);
    for (const auto& c : printer.connections()) {
        const std::string bytes = text_of(c);
        EXPECT_TRUE(bytes == network_bytes(first) || bytes == network_bytes("job-32"));
    }
    close(app);
}

// The retry queues pause for minutes (30 s between dead-letter rounds, 5 min between
// error-queue rounds). The program runs here as built, with libfaketime preloaded:
// its clocks and its sleeps go 20 times as fast, so ten minutes of its time pass in
// thirty seconds. Only the program's own process is sped up, not WebKit's helpers.
const std::map<std::string, std::string> kFastClock = {
    {"LD_PRELOAD", TARVIO_FAKETIME_LIB},
    {"FAKETIME", "+0 x20"},
};
// A cloud round is one poll and a 5 s pause: polls count the program's time.
constexpr std::size_t kPollsPerTenMinutes = 600 / 5;

TEST_F(EndToEnd, AJobThroughBothRetryQueuesAndBackIsPrintedExactlyOnce) {
    FakePrinter& printer = m_world.network_printer;
    printer.set_mode(FakePrinter::Mode::Refuse);
    m_world.serve_jobs(
        {{.id = 21, .text = "Masa 9", .ip = "127.0.0.1", .port = printer.port(), .copies = 1}});
    m_world.save_pairing(kToken);
    auto app = m_world.start_app("app", kFastClock);
    m_window = m_world.wait_for_page(app->pid());
    ASSERT_NE(m_window, 0u) << read_file(m_world.tmp / "app.err");

    // Five failed attempts in the dead letter queue move the job to the error queue.
    // A move is two statements (insert, then delete): wait for both, not for the first.
    ASSERT_TRUE(wait_until(
        [&] { return m_world.rows("error_queue") == 1 && m_world.rows("dead_letter_queue") == 0; },
        60s))
        << m_world.log();
    EXPECT_THAT(m_world.acks(), ElementsAre("id=21"));
    printer.set_mode(FakePrinter::Mode::Accept);

    // The error-queue worker's next round copies it back, and the dead letter worker
    // prints it: the job leaves both queues.
    ASSERT_TRUE(printer.wait_for_connections(1, 60s)) << m_world.log();
    EXPECT_EQ(text_of(printer.connections()[0]), network_bytes("Masa 9"));
    EXPECT_TRUE(wait_until([&] {
        return m_world.rows("dead_letter_queue") == 0 && m_world.rows("error_queue") == 0;
    }));

    // Past the error queue's next round and the dead-letter round after it: nothing
    // brings the job back to paper.
    const std::size_t polls = m_world.job_polls();
    ASSERT_TRUE(wait_until(
        [&] { return m_world.job_polls() >= polls + kPollsPerTenMinutes * 7 / 10; }, 90s));
    EXPECT_EQ(printer.accepted(), 1u) << m_world.log();
    EXPECT_THAT(m_world.acks(), ElementsAre("id=21"));
    const std::string log = m_world.log();
    EXPECT_THAT(log, HasSubstr("✗ DLQ job 1 exhausted all 5 retries - Moving to Error Queue"));
    EXPECT_THAT(log, HasSubstr("→ Error job 1 moved to DLQ (cycle 1/3, Job ID: 21"));
    EXPECT_THAT(log, HasSubstr("✓ DLQ job 2 succeeded!"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("(cycle 2/3")));
    close(app);
}

// The data folder on a small file system that fills up after the start. The job
// for a printer that is down still goes to the retry queue (the store's reserve
// pays for it), so the job behind it, for a printer that works, prints; the retry
// prints it and deletes its row. Killed and started again on the still full disk,
// the program prints neither again.
TEST_F(EndToEnd, OnADataFolderThatFilledUpAFailedJobIsKeptAndAfterAKillNothingPrintsTwice) {
    const fs::path data = m_world.tmp / "home/.local/share/com.tarvio.cloud.print";
    fs::create_directories(data);
    ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=16m,mode=0700"), 0);
    struct Unmount {
        fs::path dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{data};
    FakePrinter& up = m_world.network_printer;
    FakePrinter& down = m_world.cups_printer;  // the second network printer, off for now
    down.set_mode(FakePrinter::Mode::Refuse);
    m_world.save_pairing(kToken);
    auto app = m_world.start_app("first", kFastClock);
    m_window = m_world.wait_for_page(app->pid());
    ASSERT_NE(m_window, 0u) << read_file(m_world.tmp / "first.err");
    ASSERT_TRUE(wait_until([&] { return m_world.job_polls() >= 1; }));
    ASSERT_TRUE(fs::exists(data / "agent.db.reserve"));

    // Full to the last byte.
    const int filler = ::open((data / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    while (::write(filler, block.data(), 1) > 0) {
    }
    ::close(filler);
    m_world.serve_jobs({
        {.id = 41, .text = "job-41", .ip = "127.0.0.1", .port = down.port(), .copies = 1},
        {.id = 42, .text = "job-42", .ip = "127.0.0.1", .port = up.port(), .copies = 1},
    });
    ASSERT_TRUE(up.wait_for_connections(1, 30s)) << read_file(m_world.tmp / "first.out");
    ASSERT_TRUE(wait_until([&] { return m_world.setting("last_ack_job_id") == "42"; }));
    EXPECT_EQ(m_world.rows("dead_letter_queue"), 1);
    EXPECT_THAT(read_file(m_world.tmp / "first.out"),
                HasSubstr("The disk is full: the dead-letter row is written again in the room "
                          "kept in reserve"));

    // The printer is back: the retry prints the job and deletes its row.
    down.set_mode(FakePrinter::Mode::Accept);
    ASSERT_TRUE(down.wait_for_connections(1, 30s)) << read_file(m_world.tmp / "first.out");
    ASSERT_TRUE(wait_until([&] { return m_world.rows("dead_letter_queue") == 0; }))
        << read_file(m_world.tmp / "first.out");
    ::kill(app->pid(), SIGKILL);
    app->wait(10s);

    // Started again, the disk still full: past a cloud round and a retry round.
    app = m_world.start_app("second", kFastClock);
    m_window = m_world.wait_for_page(app->pid());
    ASSERT_NE(m_window, 0u) << read_file(m_world.tmp / "second.err");
    ASSERT_TRUE(wait_until(
        [&] {
            return read_file(m_world.tmp / "second.out")
                       .find("Skipping job 42 (already acked, last_ack=42)") != std::string::npos;
        },
        30s))
        << read_file(m_world.tmp / "second.out");
    // A dead-letter round comes every 30 s, a cloud round every 5 s (program time).
    const std::size_t polls = m_world.job_polls();
    ASSERT_TRUE(wait_until([&] { return m_world.job_polls() >= polls + 8; }, 30s));
    EXPECT_EQ(down.accepted(), 1u) << "the dead-letter job printed again";
    EXPECT_EQ(up.accepted(), 1u);
    EXPECT_EQ(text_of(down.connections()[0]), network_bytes("job-41"));
    close(app);
}

}  // namespace
}  // namespace tarvio::test
