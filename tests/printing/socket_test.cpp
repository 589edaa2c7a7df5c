// The socket seam on its own, against a fake printer on loopback: the same test
// for each platform's home.
#include "printing/socket.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

#include "printing/net.h"
#include "printing/test_bytes.h"
#include "support/fake_printer.h"

namespace tarvio::printing {
namespace {

using namespace std::chrono_literals;
using namespace test_bytes;
using test::FakePrinter;
using ::testing::ElementsAre;

// Formats the printer's host and port as "host:port" and parses that back into an address. A
// failed parse is recorded as a test failure, but a default SocketAddress is still returned so the
// caller gets a value.
SocketAddress address_of(const FakePrinter& printer) {
    auto literal = parse_literal(fmt::format("{}:{}", printer.host(), printer.port()));
    EXPECT_TRUE(literal.has_value());
    return literal.value_or(SocketAddress{});
}

// Sends 256 KiB through a timed connect with no-delay and a send timeout, then shuts down and
// drains. It checks that the fake printer saw exactly one connection holding the same bytes, and
// no reset.
TEST(Socket, EveryByteArrivesAndTheCloseIsOrderly) {
    FakePrinter printer;
    Bytes data;
    // Every 256-byte block k holds (7j + k) mod 256 for j = 0..255, so because 7 is odd each block
    // carries every byte value once. Each block is shifted by one from the block before, so a lost
    // or doubled block changes the content. For example, i = 256 gives 1793, which is 1 as a byte.
    for (int i = 0; i < 256 * 1024; ++i) {
        data.push_back(static_cast<std::uint8_t>(i * 7 + i / 256));
    }

    auto socket = connect_with_timeout(address_of(printer), 5s);
    ASSERT_TRUE(socket) << socket.error().display();
    EXPECT_TRUE(set_no_delay(*socket));
    EXPECT_TRUE(set_send_timeout(*socket, 10s));
    ASSERT_TRUE(write_all(*socket, data));
    // The drain must succeed and report that the peer closed, not that the wait ran out.
    auto closed = shut_down_and_drain(*socket, 5s);
    ASSERT_TRUE(closed) << closed.error().display();
    EXPECT_EQ(*closed, PeerClose::Closed);

    // The printer's recorded connections are read only after it reports one finished connection.
    ASSERT_TRUE(printer.wait_for_connections(1));
    EXPECT_THAT(printer.connections(), ElementsAre(data));
    // A reset count of zero shows the close was orderly and not a reset.
    EXPECT_EQ(printer.resets(), 0u);
}

// A printer that sends status bytes as it accepts still gets an orderly close:
// what it sent is read before the socket goes.
TEST(Socket, StatusBytesFromThePrinterAreReadBeforeTheClose) {
    // The block scope ends the socket before the printer's record is inspected.
    FakePrinter printer(FakePrinter::Mode::TalkBack);
    {
        auto socket = connect_blocking(address_of(printer));
        ASSERT_TRUE(socket) << socket.error().display();
        ASSERT_TRUE(write_all(*socket, bytes("Hello")));
        auto closed = shut_down_and_drain(*socket, 5s);
        ASSERT_TRUE(closed) << closed.error().display();
        EXPECT_EQ(*closed, PeerClose::Closed);
    }
    ASSERT_TRUE(printer.wait_for_connections(1));
    EXPECT_THAT(printer.connections(), ElementsAre(bytes("Hello")));
    EXPECT_EQ(printer.resets(), 0u);
}

// Both connect paths must fail against a refusing printer. Each error needs a system code, a chain
// of exactly one link and a non-empty cause.
TEST(Socket, RefusedConnectCarriesTheSystemsCodeAndText) {
    FakePrinter printer(FakePrinter::Mode::Refuse);
    for (bool with_timeout : {true, false}) {
        auto connected = with_timeout ? connect_with_timeout(address_of(printer), 5s)
                                      : connect_blocking(address_of(printer));
        ASSERT_FALSE(connected);
        EXPECT_TRUE(connected.error().code().has_value());
        EXPECT_EQ(connected.error().chain().size(), 1u);
        EXPECT_THAT(connected.error().cause(), ::testing::Not(::testing::IsEmpty()));
    }
}

// The connect is never answered, so the error is the plain timeout text with no system code. The
// elapsed time must reach the 300 ms limit, showing the connect did not give up early.
TEST(Socket, ConnectThatIsNeverAnsweredTimesOutWithoutCode) {
    FakePrinter printer(FakePrinter::Mode::FullBacklog);
    const auto start = std::chrono::steady_clock::now();
    auto connected = connect_with_timeout(address_of(printer), 300ms);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), Error("connection timed out"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

// With a 300 ms send timeout and a reader that never reads, the write must fail with a system code
// instead of blocking.
TEST(Socket, SendTimeOutEndsAWriteThePrinterNeverReads) {
    FakePrinter printer(FakePrinter::Mode::NeverRead);
    auto socket = connect_with_timeout(address_of(printer), 5s);
    ASSERT_TRUE(socket) << socket.error().display();
    ASSERT_TRUE(set_send_timeout(*socket, 300ms));
    // Far more than the socket buffers hold.
    auto written = write_all(*socket, Bytes(64 * 1024 * 1024, 'x'));
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().code().has_value()) << written.error().display();
}

// A peer that never closes is not an error: the drain returns success with TimedOut once the 200
// ms wait is over.
TEST(Socket, PrinterThatNeverClosesIsLeftAfterTheWait) {
    FakePrinter printer(FakePrinter::Mode::NeverRead);
    auto socket = connect_with_timeout(address_of(printer), 5s);
    ASSERT_TRUE(socket) << socket.error().display();
    ASSERT_TRUE(write_all(*socket, bytes("Hello")));
    auto closed = shut_down_and_drain(*socket, 200ms);
    ASSERT_TRUE(closed) << closed.error().display();
    EXPECT_EQ(*closed, PeerClose::TimedOut);
}

struct AddressCase {
    const char* name;
    const char* text;
    // Parsed output is compared with this text through to_string.
    const char* shown;  // nullptr: not a literal socket address
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const AddressCase& row, std::ostream* os) {
    *os << row.name;
}

class Literals : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Literals, ParseAndShowInTheUsualForm) {
    const auto& c = GetParam();
    const auto literal = parse_literal(c.text);
    // Rows without a shown form must be rejected by the parser.
    if (c.shown == nullptr) {
        EXPECT_FALSE(literal.has_value());
        return;
    }
    ASSERT_TRUE(literal.has_value());
    EXPECT_EQ(literal->to_string(), c.shown);
}

// Only the numeric IPv4 rows and the bracketed IPv6 rows with a port up to 65535 parse. The last
// argument names each instance after its row, so row names may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Socket, Literals,
    ::testing::Values(AddressCase{"ipv4", "192.168.1.50:9100", "192.168.1.50:9100"},
                      AddressCase{"ipv6", "[fe80::1:2]:515", "[fe80::1:2]:515"},
                      AddressCase{"ipv6_loopback", "[::1]:9100", "[::1]:9100"},
                      AddressCase{"ipv6_unbracketed", "::1:9100", nullptr},
                      AddressCase{"short_ipv4", "1.2:9100", nullptr},
                      AddressCase{"hex_ipv4", "0x7f.0.0.1:9100", nullptr},
                      AddressCase{"name", "printer.local:9100", nullptr},
                      AddressCase{"port_too_large", "127.0.0.1:65536", nullptr}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tarvio::printing
