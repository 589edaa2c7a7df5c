// Printing through a real CUPS daemon of the test's own, whose raw queue sends
// to a fake network printer.
#include "printing/posix/cups_spooler.h"

#include <cups/cups.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "printing/test_bytes.h"
#include "support/fake_printer.h"
#include "support/private_cupsd.h"

namespace tarvio::printing {
namespace {

using namespace std::chrono_literals;
using namespace test_bytes;
using test::FakePrinter;
using test::PrivateCupsd;
using ::testing::ElementsAre;

struct QueuedJob {
    std::string title;
    ipp_jstate_t state;
};

// Every job of the queue, done or not, from the server on 127.0.0.1:port.
std::vector<QueuedJob> jobs_of(std::uint16_t port, const char* queue) {
    http_t* http =
        httpConnect2("127.0.0.1", port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
    cups_job_t* jobs = nullptr;
    const int count = cupsGetJobs2(http, &jobs, queue, 0, CUPS_WHICHJOBS_ALL);
    std::vector<QueuedJob> found;
    for (int i = 0; i < count; ++i) {
        found.push_back({jobs[i].title, jobs[i].state});
    }
    cupsFreeJobs(count, jobs);
    httpClose(http);
    return found;
}

class CupsSpoolerTest : public ::testing::Test {
protected:
    void SetUp() override {
        cupsd.emplace();
        cupsd->add_raw_queue("kitchen", printer.host(), printer.port());
    }

    std::vector<std::string> job_titles(const char* queue) {
        std::vector<std::string> titles;
        for (const auto& job : jobs_of(cupsd->port(), queue)) {
            titles.push_back(job.title);
        }
        return titles;
    }

    FakePrinter printer;
    std::optional<PrivateCupsd> cupsd;
};

TEST_F(CupsSpoolerTest, TwoCopiesArriveAsTwoJobsByteForByte) {
    CupsSpooler spooler(cupsd->server());
    // Control bytes and a NUL in the text: a raw document must not lose them.
    constexpr char kText[] =
        "Çağrı Şöyle\n\x1B"
        "E\x01\0 total: 12,50 €\n";
    constexpr char kFolded[] =
        "Cagri Soyle\n\x1B"
        "E\x01\0 total: 12,50 €\n";
    const std::string text(kText, sizeof kText - 1);
    const Bytes expected = concat({bytes({kFolded, sizeof kFolded - 1}), kFeedCut});

    auto printed = print_spooler_job(spooler, "kitchen", base64(text), 2);

    ASSERT_TRUE(printed) << printed.error().display();
    ASSERT_TRUE(printer.wait_for_connections(2, 20s)) << cupsd->error_log();
    EXPECT_THAT(printer.connections(), ElementsAre(expected, expected));
    EXPECT_THAT(job_titles("kitchen"), ElementsAre("Tarvio Print Job", "Tarvio Print Job"));
}

// A document larger than the server takes is refused only when it is finished: the
// print fails, and the job is cancelled rather than left held at the server.
TEST(CupsSpoolerRefusal, DocumentTheServerRefusesFailsAndItsJobIsCancelled) {
    FakePrinter printer;
    PrivateCupsd cupsd("MaxRequestSize 2k\n");
    cupsd.add_raw_queue("kitchen", printer.host(), printer.port());
    CupsSpooler spooler(cupsd.server());

    // Small enough for libcups to hold until the finish (a larger one may be refused
    // while it is still being written, which fails the write instead).
    auto printed = print_spooler_job(spooler, "kitchen", base64(std::string(20000, 'x')), 1);

    ASSERT_FALSE(printed) << "reported as printed";
    EXPECT_EQ(printed.error().outermost(), "EndDocPrinter failed");
    EXPECT_EQ(printed.error().chain().size(), 2u) << "the server's reason goes with it";
    const auto jobs = jobs_of(cupsd.port(), "kitchen");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].state, IPP_JSTATE_CANCELED);
    EXPECT_EQ(printer.accepted(), 0u);
}

// Lets a frozen daemon go on after a while, so that a test of a print that does not
// end in time still ends.
class Thawer {
public:
    Thawer(PrivateCupsd& cupsd, std::chrono::seconds after)
        : m_thread([this, &cupsd, after] {
              std::unique_lock lock(m_mutex);
              m_changed.wait_for(lock, after, [&] { return m_done; });
              cupsd.thaw();
          }) {}
    ~Thawer() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    std::thread m_thread;
};

// A server that stops answering (here a daemon stopped with SIGSTOP: connects still
// complete in the kernel) holds no call longer than about twice the spooler's bound
// (libcups tries once more); without a bound each would wait until the thaw at 30 s.
TEST_F(CupsSpoolerTest, FrozenServerHoldsNoCallPastTheBound) {
    CupsSpooler spooler(cupsd->server(), 1s);
    const auto since = [](auto start) { return std::chrono::steady_clock::now() - start; };

    {
        cupsd->freeze();
        Thawer thawer(*cupsd, 30s);
        const auto start = std::chrono::steady_clock::now();
        auto printed = print_spooler_job(spooler, "kitchen", "SGVsbG8=", 1);
        EXPECT_LT(since(start), 6s) << "the printer's lookup waited for the server";
        ASSERT_FALSE(printed);
        EXPECT_EQ(printed.error().outermost(), "Could not open printer 'kitchen'");
    }
    {
        auto open = spooler.open("kitchen");
        ASSERT_TRUE(open);
        auto& opened = *open;
        ASSERT_TRUE(opened->start_document({kDocumentName, kRawDataType}));
        ASSERT_TRUE(opened->write(bytes("Hello")));
        cupsd->freeze();
        Thawer thawer(*cupsd, 30s);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(opened->end_document());
        EXPECT_EQ(opened->last_error(), Error("no answer from the server"));
        opened.reset();
        EXPECT_LT(since(start), 8s) << "the finish or the cancel waited for the server";
    }
    {
        auto open = spooler.open("kitchen");
        ASSERT_TRUE(open);
        auto& opened = *open;
        ASSERT_TRUE(opened->start_document({kDocumentName, kRawDataType}));
        cupsd->freeze();
        Thawer thawer(*cupsd, 30s);
        const auto start = std::chrono::steady_clock::now();
        // Far more than the socket buffers hold: the write itself has to wait.
        EXPECT_FALSE(opened->write(Bytes(32 * 1024 * 1024, 'x')));
        EXPECT_FALSE(opened->end_document());
        opened.reset();
        EXPECT_LT(since(start), 10s) << "the write, finish or cancel waited for the server";
    }
}

TEST_F(CupsSpoolerTest, UnknownQueueCannotBeOpened) {
    CupsSpooler spooler(cupsd->server());
    auto printed = print_spooler_job(spooler, "nowhere", "SGVsbG8=", 1);
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error().outermost(), "Could not open printer 'nowhere'");
    EXPECT_EQ(printed.error().chain().size(), 2u) << "the server's reason goes with it";
    EXPECT_EQ(printer.accepted(), 0u);
}

}  // namespace
}  // namespace tarvio::printing
