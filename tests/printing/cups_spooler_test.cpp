// Printing through a real CUPS daemon of the test's own, whose raw queue sends
// to a fake network printer.
#include "printing/cups_spooler.h"

#include <cups/cups.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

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

class CupsSpoolerTest : public ::testing::Test {
protected:
    void SetUp() override {
        cupsd.emplace();
        cupsd->add_raw_queue("kitchen", printer.host(), printer.port());
    }

    std::vector<std::string> job_titles(const char* queue) {
        http_t* http = httpConnect2("127.0.0.1", cupsd->port(), nullptr, AF_INET,
                                    HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
        cups_job_t* jobs = nullptr;
        const int count = cupsGetJobs2(http, &jobs, queue, 0, CUPS_WHICHJOBS_ALL);
        std::vector<std::string> titles;
        for (int i = 0; i < count; ++i) {
            titles.emplace_back(jobs[i].title);
        }
        cupsFreeJobs(count, jobs);
        httpClose(http);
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

TEST_F(CupsSpoolerTest, UnknownQueueCannotBeOpened) {
    CupsSpooler spooler(cupsd->server());
    auto printed = print_spooler_job(spooler, "nowhere", "SGVsbG8=", 1);
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error().display(), "Could not open printer 'nowhere'");
    EXPECT_EQ(printer.accepted(), 0u);
}

}  // namespace
}  // namespace tarvio::printing
