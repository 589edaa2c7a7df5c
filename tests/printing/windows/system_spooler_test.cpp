// The Windows print spooler's home, under Wine: Wine's spooler prints through the
// host's CUPS, so a daemon of the test's own runs on the host with a raw queue to a
// fake printer, and each print runs in a process of its own (spool_print, beside
// this test) that finds the queue through CUPS_SERVER and sees the queue because
// it starts after the queue was made.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "printing/test_bytes.h"
#include "support/fake_printer.h"
#include "support/windows/host_cupsd.h"

namespace tarvio::printing {
namespace {

using namespace test_bytes;
using test::FakePrinter;
using test::HostCupsd;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// From the end of the print to the job's bytes at the printer: cupsd starts a
// backend for the job, which can take long on a loaded machine.
constexpr std::chrono::seconds kJobWait{60};

struct Spooled {
    int status;
    std::string output;
};

// spool_print with `args`, started from the host with CUPS_SERVER=`server` in its
// environment: Wine's spooler reads CUPS_SERVER from the host's environment of the
// process, which a Windows parent cannot set for its Windows children.
Spooled spool_print(const std::string& server, const std::string& args) {
    char self[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, self, sizeof self);
    std::string folder(self);
    folder = folder.substr(0, folder.find_last_of('\\') + 1);
    // Wine shows the host's root as drive Z:.
    if (folder.rfind("Z:\\", 0) != 0) {
        return {-1, "not run from a host path: " + folder};
    }
    std::string host_folder = folder.substr(2);
    std::replace(host_folder.begin(), host_folder.end(), '\\', '/');
    const std::string output =
        host_folder + "spool_print-" + std::to_string(::GetCurrentProcessId()) + ".out";
    Spooled run{};
    run.status =
        test::run_on_host("CUPS_SERVER=" + server + " '" + TARVIO_WINE_RUN + "' '" + host_folder +
                          "spool_print.exe' " + args + " >'" + output + "' 2>/dev/null");
    const std::string windows_output =
        "Z:" + folder.substr(2) + "spool_print-" + std::to_string(::GetCurrentProcessId()) + ".out";
    std::ifstream in(windows_output, std::ios::binary);
    run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    in.close();
    ::DeleteFileA(windows_output.c_str());
    return run;
}

class SystemSpoolerTest : public ::testing::Test {
protected:
    void SetUp() override { cupsd.add_raw_queue("kitchen", printer.host(), printer.port()); }

    FakePrinter printer;
    HostCupsd cupsd;
};

TEST_F(SystemSpoolerTest, EachCopyIsOneDocumentOfTheSpoolerFraming) {
    const Spooled run = spool_print(cupsd.server(), "job kitchen SGVsbG8= 2");
    ASSERT_EQ(run.status, 0) << run.output << cupsd.error_log();
    ASSERT_TRUE(printer.wait_for_connections(2, kJobWait)) << cupsd.error_log();
    const Bytes document = concat({bytes("Hello"), kFeedCut});
    EXPECT_THAT(printer.connections(), ElementsAre(document, document));
}

TEST_F(SystemSpoolerTest, EveryByteValueArrivesUnchanged) {
    const Spooled run = spool_print(cupsd.server(), "bytes kitchen");
    ASSERT_EQ(run.status, 0) << run.output << cupsd.error_log();
    ASSERT_TRUE(printer.wait_for_connections(1, kJobWait)) << cupsd.error_log();
    Bytes every;
    for (int round = 0; round < 4; ++round) {
        for (int value = 0; value < 256; ++value) {
            every.push_back(static_cast<std::uint8_t>(value));
        }
    }
    EXPECT_THAT(printer.connections(), ElementsAre(every));
}

TEST_F(SystemSpoolerTest, UnknownPrinterFailsWithTheSystemsCode) {
    const Spooled run = spool_print(cupsd.server(), "job nowhere SGVsbG8= 1");
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(
        run.output,
        StartsWith("Could not open printer 'nowhere': OpenPrinterA failed with error 1801: "));
    EXPECT_EQ(printer.accepted(), 0u);
}

}  // namespace
}  // namespace tarvio::printing
