/*
 * Tests print_raw_job and send_bytes against FakePrinter modes on loopback: framing and copies,
 * retries after refused or timed-out connects and failed writes, orderly closing, and the exact
 * progress lines. ManualClock records every pause, and with AutoAdvance::Yes each sleep returns at
 * once. DrivenSend instead holds the sender at each pause, so the test can change the printer
 * between attempts. Across these tests, each copy is one connection followed by a 100 ms pause, a
 * failed connect or write is tried once more after 1 s, and a copy that fails ends the job.
 */
#include "printing/raw_tcp.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "common/log.h"
#include "printing/payload.h"
#include "printing/socket.h"
#include "printing/test_bytes.h"
#include "support/fake_printer.h"
#include "support/lines.h"
#include "support/socket_codes.h"

namespace tarvio::printing {
namespace {

using namespace std::chrono_literals;
using namespace test_bytes;
using test::count_starting;
using test::FakePrinter;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What "SGVsbG8=" (Hello) becomes in the network framing: kInit, Hello, kLF and kFeedCut, 14 bytes
// in all.
const Bytes kHelloFramed = concat({kInit, bytes("Hello"), kLF, kFeedCut});

// Runs a print on its own thread against a clock that only moves when the test
// lets it, so the test can change the printer between attempts and copies.
class DrivenSend {
public:
    // m_thread is declared last, so the clock, the result and the flag exist before the sender
    // starts using them.
    explicit DrivenSend(std::function<Expected<void>(Clock&)> send)
        : m_thread([this, send = std::move(send)] {
              m_result = send(m_clock);
              m_done = true;
          }) {}
    // A test that failed half-way lets the sender run to its end.
    ~DrivenSend() {
        if (m_thread.joinable()) {
            // m_done is atomic because this thread reads it while the sender sets it. Each 1 h
            // step wakes whatever sleep the sender is in.
            while (!m_done) {
                m_clock.advance(1h);
                std::this_thread::sleep_for(1ms);
            }
            m_thread.join();
        }
    }

    // Waits until the sender pauses; returns the length of the pause.
    Clock::Duration next_pause(std::chrono::milliseconds timeout = 20s) {
        // Fails the test without ending it and returns zero, so the test still reaches its later
        // checks.
        if (!m_clock.wait_for_sleepers(1, timeout)) {
            ADD_FAILURE() << "the sender did not pause";
            return Clock::Duration::zero();
        }
        // The newest recorded sleep is the one the sender is now waiting in.
        return m_clock.sleeps().back();
    }
    void resume() { m_clock.advance_to_next_deadline(); }
    Expected<void> result() {
        // Joining first guarantees that m_result is set before it is read. Call this once only,
        // since a second join on the finished thread throws.
        m_thread.join();
        return *m_result;
    }

private:
    ManualClock m_clock;
    std::optional<Expected<void>> m_result;
    std::atomic<bool> m_done = false;
    std::thread m_thread;
};

// len=14 and the head bytes are kHelloFramed. The lines go from the call through resolution and
// connection to the sent message, all at INFO, and the single copy gives a single 100 ms pause.
TEST(SendBytes, HelloReachesThePrinterWithTheProgressLines) {
    FakePrinter printer;
    log::Capture capture;
    ManualClock clock(ManualClock::AutoAdvance::Yes);

    auto sent = print_raw_job(Raw9100{"127.0.0.1", printer.port()}, "SGVsbG8=", 1, clock);

    ASSERT_TRUE(sent) << sent.error().display();
    ASSERT_TRUE(printer.wait_for_connections(1));
    EXPECT_THAT(printer.connections(), ElementsAre(kHelloFramed));
    const std::string at = fmt::format("127.0.0.1:{}", printer.port());
    const std::string dest =
        fmt::format(R"(Raw9100 {{ host: "127.0.0.1", port: {} }})", printer.port());
    EXPECT_THAT(capture.messages(),
                ElementsAre("send_bytes -> " + dest + ", copies=1",
                            "send_bytes -> " + dest +
                                ", copies=1, len=14, head=[1B, 40, 48, 65, 6C, 6C, 6F, 0A, 1B, "
                                "64, 06, 1D, 56, 00]",
                            "Resolving address: " + at, "Resolved " + at + " to " + at,
                            "Connecting to " + at + " (attempt 1/2)", "✓ Connected to " + at,
                            "✓ Data sent successfully to " + at));
    for (const auto& line : capture.lines()) {
        EXPECT_THAT(line, HasSubstr("[tarvio_print::printing][INFO]"));
    }
    EXPECT_THAT(clock.sleeps(), ElementsAre(100ms));
}

// Zero copies is logged as given, then sent as one. The empty payload still frames to kInit, kLF
// and kFeedCut: 9 bytes, five fewer than the Hello job.
TEST(SendBytes, ZeroCopiesSendsOneAndSaysSo) {
    FakePrinter printer;
    log::Capture capture;
    ManualClock clock(ManualClock::AutoAdvance::Yes);

    ASSERT_TRUE(print_raw_job(Raw9100{"127.0.0.1", printer.port()}, "", 0, clock));

    ASSERT_TRUE(printer.wait_for_connections(1));
    EXPECT_THAT(printer.connections(), ElementsAre(concat({kInit, kLF, kFeedCut})));
    const auto messages = capture.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_TRUE(messages[0].ends_with(", copies=0")) << messages[0];
    EXPECT_TRUE(
        messages[1].ends_with(", copies=1, len=9, head=[1B, 40, 0A, 1B, 64, 06, 1D, 56, 00]"))
        << messages[1];
    EXPECT_EQ(printer.accepted(), 1u);
}

// send_bytes takes bytes already framed and sends them unchanged. Three copies make three
// connections and three 100 ms pauses.
TEST(SendBytes, EveryCopyOnItsOwnConnection) {
    FakePrinter printer;
    ManualClock clock(ManualClock::AutoAdvance::Yes);
    const Bytes long_data(100000, 'x');

    ASSERT_TRUE(send_bytes(Raw9100{"127.0.0.1", printer.port()}, long_data, 3, clock));

    ASSERT_TRUE(printer.wait_for_connections(3));
    EXPECT_THAT(printer.connections(), ElementsAre(long_data, long_data, long_data));
    EXPECT_THAT(clock.sleeps(), ElementsAre(100ms, 100ms, 100ms));
}

// A printer with automatic status back talks first and takes its data slowly. Closing
// with its status bytes unread would reset the connection and drop what is still on
// its way: the connection must end in order, after the printer has read everything.
TEST(SendBytes, PrinterThatTalksBackGetsEveryByte) {
    FakePrinter printer(FakePrinter::Mode::TalkBack);
    ManualClock clock(ManualClock::AutoAdvance::Yes);
    // Byte i is i * 7 cut to 8 bits, so a lost, repeated or reordered byte changes the comparison.
    Bytes job(64 * 1024);
    for (std::size_t i = 0; i < job.size(); ++i) {
        job[i] = static_cast<std::uint8_t>(i * 7);
    }

    auto sent = send_bytes(Raw9100{"127.0.0.1", printer.port()}, job, 1, clock);

    ASSERT_TRUE(sent) << sent.error().display();
    ASSERT_TRUE(printer.wait_for_connections(1));
    // Zero resets means the connection was ended in order, not reset.
    EXPECT_EQ(printer.resets(), 0u);
    ASSERT_EQ(printer.connections().size(), 1u);
    EXPECT_EQ(printer.connections()[0].size(), job.size());
    EXPECT_TRUE(printer.connections()[0] == job);
}

// A printer that keeps its side open is left after a bounded wait; the job counts as
// sent, with a warning.
TEST(SendBytes, PrinterThatNeverClosesIsLeftAfterTheWait) {
    FakePrinter printer(FakePrinter::Mode::NeverRead);
    log::Capture capture;
    ManualClock clock(ManualClock::AutoAdvance::Yes);
    // Only close_wait is shortened; the other time-outs keep their defaults.
    const TcpTimeouts short_wait{.close_wait = 300ms};
    const auto started = std::chrono::steady_clock::now();

    auto sent =
        send_bytes(Raw9100{"127.0.0.1", printer.port()}, kHelloFramed, 1, clock, short_wait);

    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(sent) << sent.error().display();
    // The close wait passes in real time rather than on the manual clock, so steady_clock measures
    // it.
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 3s);
    const std::string at = fmt::format("127.0.0.1:{}", printer.port());
    EXPECT_EQ(
        count_starting(capture.messages(),
                       "Printer at " + at + " kept the connection open 300 ms after the data"),
        1u);
    EXPECT_EQ(capture.messages().back(), "✓ Data sent successfully to " + at);
}

TEST(SendBytes, BadPayloadFailsBeforeAnyConnection) {
    FakePrinter printer;
    log::Capture capture;
    ManualClock clock(ManualClock::AutoAdvance::Yes);
    // Missing padding, a blank and a line break. Each fails in decoding, wrapped once in "base64
    // decode", before any line is logged.
    for (const char* payload : {"SGVsbG8", "SGVs bG8=", "SGVs\nbG8="}) {
        auto sent = print_raw_job(Raw9100{"127.0.0.1", printer.port()}, payload, 1, clock);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().outermost(), "base64 decode");
        EXPECT_EQ(sent.error().chain().size(), 2u);
    }
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_EQ(printer.accepted(), 0u);
}

TEST(SendBytes, RefusedThenAcceptedSucceedsOnTheSecondAttempt) {
    FakePrinter printer(FakePrinter::Mode::Refuse);
    log::Capture capture;
    const std::uint16_t port = printer.port();
    DrivenSend send([&](Clock& clock) {
        return print_raw_job(Raw9100{"127.0.0.1", port}, "SGVsbG8=", 1, clock);
    });

    // The 1 s is the retry delay after the refused first attempt; the mode switches while the
    // sender waits in it.
    EXPECT_EQ(send.next_pause(), 1s);
    printer.set_mode(FakePrinter::Mode::Accept);
    send.resume();
    // The 100 ms is the pause after the copy was written.
    EXPECT_EQ(send.next_pause(), 100ms);
    send.resume();

    auto sent = send.result();
    ASSERT_TRUE(sent) << sent.error().display();
    ASSERT_TRUE(printer.wait_for_connections(1));
    EXPECT_THAT(printer.connections(), ElementsAre(kHelloFramed));
    const std::string at = fmt::format("127.0.0.1:{}", port);
    auto messages = capture.messages();
    messages.erase(messages.begin(), messages.begin() + 4);  // send_bytes and resolution
    EXPECT_THAT(messages,
                ElementsAre("Connecting to " + at + " (attempt 1/2)",
                            fmt::format("✗ Connection failed to {} (attempt 1): Connection "
                                        "refused (os error Some({}))",
                                        at, test_codes::kConnectionRefused),
                            "Retrying in 1 second...", "Connecting to " + at + " (attempt 2/2)",
                            "✓ Connected to " + at, "✓ Data sent successfully to " + at));
    EXPECT_EQ(count_starting(capture.lines(), "["), capture.lines().size());
    // Counting the whole capture, index 5 is the failure line: two send_bytes lines, two
    // resolution lines and the first connect come before it.
    EXPECT_THAT(capture.lines()[5], HasSubstr("[ERROR]"));
}

TEST(SendBytes, FailingSecondCopyStopsTheThird) {
    FakePrinter printer;
    log::Capture capture;
    const std::uint16_t port = printer.port();
    DrivenSend send([&](Clock& clock) {
        return print_raw_job(Raw9100{"127.0.0.1", port}, "SGVsbG8=", 3, clock);
    });

    EXPECT_EQ(send.next_pause(), 100ms);  // the first copy is written
    printer.set_mode(FakePrinter::Mode::Refuse);
    send.resume();
    EXPECT_EQ(send.next_pause(), 1s);  // the second copy's first attempt was refused
    send.resume();

    auto sent = send.result();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().outermost(), fmt::format("connect_timeout 127.0.0.1:{}", port));
    EXPECT_EQ(sent.error().cause(), "Connection refused");
    EXPECT_EQ(sent.error().code(), test_codes::kConnectionRefused);
    ASSERT_TRUE(printer.wait_for_connections(1));
    EXPECT_THAT(printer.connections(), ElementsAre(kHelloFramed));
    // Copy two fails on both attempts, so copy three is never tried. That makes three connects in
    // all, one for copy one and two for copy two, and a single copy received.
    EXPECT_EQ(count_starting(capture.messages(), "Connecting to"), 3u);
    EXPECT_EQ(count_starting(capture.messages(), "✓ Data sent successfully"), 1u);
}

TEST(SendBytes, RefusedTwiceReturnsTheConnectError) {
    FakePrinter printer(FakePrinter::Mode::Refuse);
    log::Capture capture;
    ManualClock clock(ManualClock::AutoAdvance::Yes);

    auto sent = send_bytes(Raw9100{"127.0.0.1", printer.port()}, kHelloFramed, 1, clock);

    ASSERT_FALSE(sent);
    const std::string at = fmt::format("127.0.0.1:{}", printer.port());
    EXPECT_EQ(sent.error().display(), "connect_timeout " + at + ": Connection refused");
    EXPECT_EQ(count_starting(capture.messages(), "✗ Connection failed to " + at + " (attempt 1)"),
              1u);
    EXPECT_EQ(count_starting(capture.messages(), "✗ Connection failed to " + at + " (attempt 2)"),
              1u);
    EXPECT_EQ(count_starting(capture.messages(), "Retrying in 1 second..."), 1u);
    // The only pause is the 1 s between the two attempts: none follows the last failure, and there
    // is no 100 ms because nothing was written.
    EXPECT_THAT(clock.sleeps(), ElementsAre(1s));
}

// Far more than the socket buffers of both ends hold, so the write is still
// under way when the printer resets or stops reading.
const Bytes kLargeData(32 * 1024 * 1024, 'r');

TEST(SendBytes, ResetDuringTheWriteFailsWithWriteAll) {
    FakePrinter printer(FakePrinter::Mode::Reset);
    log::Capture capture;
    ManualClock clock(ManualClock::AutoAdvance::Yes);

    auto sent = send_bytes(Raw9100{"127.0.0.1", printer.port()}, kLargeData, 1, clock);

    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().outermost(), "write_all");
    EXPECT_EQ(sent.error().chain().size(), 2u);
    const std::string at = fmt::format("127.0.0.1:{}", printer.port());
    EXPECT_EQ(count_starting(capture.messages(), "Write failed to " + at + ": write_all: "), 2u);
    EXPECT_EQ(count_starting(capture.messages(), "✓ Data sent successfully"), 0u);
    // Two connections and two write failures: the failed write is tried again on a new connection
    // after 1 s, then its error is returned.
    EXPECT_EQ(printer.accepted(), 2u);
    EXPECT_THAT(clock.sleeps(), ElementsAre(1s));  // no pause after a failed write
}

TEST(SendBytes, PrinterThatNeverReadsHitsTheSendTimeOut) {
    FakePrinter printer(FakePrinter::Mode::NeverRead);
    ManualClock clock(ManualClock::AutoAdvance::Yes);
    // The connect time-out comes first and the send time-out second, as short_connect below shows:
    // 5 s and 300 ms here.
    const TcpTimeouts short_send{5s, 300ms};

    auto sent = send_bytes(Raw9100{"127.0.0.1", printer.port()}, kLargeData, 1, clock, short_send);

    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().outermost(), "write_all");
    EXPECT_EQ(sent.error().code(), test_codes::kSendTimedOut);
    // The timed-out write is tried twice as well.
    EXPECT_EQ(printer.accepted(), 2u);
}

TEST(SendBytes, FullBacklogTimesOutWithoutOsCode) {
    FakePrinter printer(FakePrinter::Mode::FullBacklog);
    log::Capture capture;
    ManualClock clock(ManualClock::AutoAdvance::Yes);
    const TcpTimeouts short_connect{300ms, 10s};

    auto sent =
        send_bytes(Raw9100{"127.0.0.1", printer.port()}, kHelloFramed, 1, clock, short_connect);

    ASSERT_FALSE(sent);
    const std::string at = fmt::format("127.0.0.1:{}", printer.port());
    // The connect does not complete within 300 ms, so the error carries no OS code and the log
    // shows os error None.
    EXPECT_EQ(sent.error().display(), "connect_timeout " + at + ": connection timed out");
    EXPECT_EQ(sent.error().code(), std::nullopt);
    EXPECT_THAT(capture.messages(),
                ::testing::Contains("✗ Connection failed to " + at +
                                    " (attempt 2): connection timed out (os error None)"));
}

// The one test that waits for a real time-out: the first attempt's 5 s connect.
TEST(SendBytes, RealConnectTimeOutThenSecondAttempt) {
    FakePrinter printer(FakePrinter::Mode::FullBacklog);
    log::Capture capture;
    const std::uint16_t port = printer.port();
    const auto started = std::chrono::steady_clock::now();
    DrivenSend send([&](Clock& clock) {
        return print_raw_job(Raw9100{"127.0.0.1", port}, "SGVsbG8=", 1, clock);
    });

    EXPECT_EQ(send.next_pause(), 1s);
    const auto waited = std::chrono::steady_clock::now() - started;
    // Measured up to the first pause. The first attempt spends the real default 5 s connect
    // time-out, while the 1 s retry delay runs on the manual clock and costs no real time.
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, 8s);
    printer.set_mode(FakePrinter::Mode::Accept);
    send.resume();
    EXPECT_EQ(send.next_pause(), 100ms);
    send.resume();

    ASSERT_TRUE(send.result());
    ASSERT_TRUE(printer.wait_for_connections(1));
    EXPECT_THAT(printer.connections(), ElementsAre(kHelloFramed));
    EXPECT_THAT(capture.messages(),
                ::testing::Contains(fmt::format("✗ Connection failed to 127.0.0.1:{} (attempt 1): "
                                                "connection timed out (os error None)",
                                                port)));
}

struct AddressCase {
    const char* name;
    const char* listen;  // the printer's address
    const char* host;    // as the job gives it
    const char* shown;   // the socket address in the lines, without the port
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const AddressCase& row, std::ostream* os) {
    *os << row.name;
}

// Returns the first resolved address without its port, or empty if the lookup fails or finds
// nothing. rfind keeps the colons inside an IPv6 address, so [::1]:9100 gives [::1].
std::string first_address_of(const char* host) {
    auto found = lookup(host, "9100");
    if (!found || found->empty()) {
        return {};
    }
    // a.b.c.d:9100 or [v6]:9100
    const std::string shown = found->front().to_string();
    return shown.substr(0, shown.rfind(':'));
}

class Addresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Addresses, ResolvesAndSends) {
    const auto& c = GetParam();
    if (std::string_view(c.host) == "localhost" && first_address_of("localhost") != "127.0.0.1") {
        GTEST_SKIP() << "localhost does not resolve to 127.0.0.1 first here";
    }
    std::optional<FakePrinter> printer;
    // FakePrinter throws when it cannot listen on the address, for example ::1 on a machine
    // without IPv6; the row is skipped then.
    try {
        printer.emplace(FakePrinter::Mode::Accept, c.listen);
    } catch (const std::exception& e) {
        GTEST_SKIP() << e.what();
    }
    log::Capture capture;
    ManualClock clock(ManualClock::AutoAdvance::Yes);

    auto sent = print_raw_job(Raw9100{c.host, printer->port()}, "SGVsbG8=", 1, clock);

    ASSERT_TRUE(sent) << sent.error().display();
    ASSERT_TRUE(printer->wait_for_connections(1));
    EXPECT_THAT(printer->connections(), ElementsAre(kHelloFramed));
    EXPECT_THAT(capture.messages(),
                ::testing::Contains(fmt::format("Resolved {}:{} to {}:{}", c.host, printer->port(),
                                                c.shown, printer->port())));
}

// A bare and a bracketed IPv6 literal both reach ::1, and the Resolved line shows both in
// brackets.
INSTANTIATE_TEST_SUITE_P(
    SendBytes, Addresses,
    ::testing::Values(AddressCase{"ipv4_literal", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
                      AddressCase{"ipv6_bare", "::1", "::1", "[::1]"},
                      AddressCase{"ipv6_bracketed", "::1", "[::1]", "[::1]"},
                      AddressCase{"host_name", "127.0.0.1", "localhost", "127.0.0.1"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tarvio::printing
