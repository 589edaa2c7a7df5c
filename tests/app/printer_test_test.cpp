/*
 * Checks test_printer_connection against a fake printer in four modes. It covers the exact bytes
 * sent, the log messages and their labels, and the answer texts for success, refusal and time-out.
 * It also checks that a printer writing back sees an orderly close rather than a reset.
 */
#include "app/printer_test.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "printing/test_bytes.h"
#include "support/fake_printer.h"
#include "support/socket_codes.h"

namespace tarvio::app {
namespace {

using printing::test_bytes::bytes;
using ::testing::ElementsAre;

TEST(PrinterTest, SendsTheTestLineOnceWithoutFeedOrCut) {
    // The test line is 22 bytes, and ElementsAre with one element means one connection received
    // exactly those bytes.
    ASSERT_EQ(kPrinterTestBytes.size(), 22u);
    test::FakePrinter printer;
    log::Capture capture;
    auto answer = test_printer_connection("127.0.0.1", printer.port());
    const std::string address = fmt::format("127.0.0.1:{}", printer.port());
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(*answer, "Success: Connected to " + address + " and sent test data");
    ASSERT_TRUE(printer.wait_for_connections(1));
    EXPECT_THAT(printer.connections(), ElementsAre(bytes(kPrinterTestBytes)));
    // The four log messages must come in this order, with the address built from the host and the
    // fake's port.
    EXPECT_THAT(capture.messages(),
                ElementsAre("Testing connection to 127.0.0.1:" + std::to_string(printer.port()),
                            "Connecting to " + address, "✓ Connected successfully to " + address,
                            "✓ Test data sent successfully"));
    // Commands run outside every worker: label "main".
    EXPECT_THAT(capture.lines()[0], ::testing::HasSubstr("][tarvio_print][INFO][main/"));
}

// Its status bytes unread, a close would reset the connection: the test ends it in
// order, once the printer has read the test line.
TEST(PrinterTest, PrinterThatTalksBackSeesAnOrderlyClose) {
    test::FakePrinter printer(test::FakePrinter::Mode::TalkBack);
    auto answer = test_printer_connection("127.0.0.1", printer.port());
    ASSERT_TRUE(answer) << answer.error().display();
    ASSERT_TRUE(printer.wait_for_connections(1));
    EXPECT_THAT(printer.connections(), ElementsAre(bytes(kPrinterTestBytes)));
    EXPECT_EQ(printer.resets(), 0u);
}

TEST(PrinterTest, RefusedConnectionShowsTheOsCode) {
    test::FakePrinter printer(test::FakePrinter::Mode::Refuse);
    log::Capture capture;
    auto answer = test_printer_connection("127.0.0.1", printer.port());
    ASSERT_FALSE(answer);
    // The refusal text carries the platform's code for a refused connection, and the same text is
    // logged at ERROR level.
    const std::string text =
        fmt::format("Connection failed: Connection refused (os error: Some({}))",
                    test_codes::kConnectionRefused);
    EXPECT_EQ(answer.error().display(), text);
    EXPECT_EQ(capture.messages().back(), text);
    EXPECT_THAT(capture.lines().back(), ::testing::HasSubstr("[ERROR]"));
}

// A printer that never answers (its backlog full, the handshake never completes)
// costs the test its time-out, not the system's connect time-out of minutes.
TEST(PrinterTest, AddressThatNeverAnswersFailsWithinTheTimeOut) {
    test::FakePrinter printer(test::FakePrinter::Mode::FullBacklog);
    // A 500 ms time-out is passed in. The call must fail no sooner than that and within two
    // seconds more, and the printer must never accept.
    constexpr std::chrono::milliseconds kTimeout{500};
    const auto start = std::chrono::steady_clock::now();
    auto answer = test_printer_connection("127.0.0.1", printer.port(), kTimeout);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().display(), "Connection failed: connection timed out (os error: None)");
    EXPECT_GE(took, kTimeout);
    EXPECT_LT(took, kTimeout + std::chrono::seconds(2));
    EXPECT_EQ(printer.accepted(), 0u);
}

}  // namespace
}  // namespace tarvio::app
