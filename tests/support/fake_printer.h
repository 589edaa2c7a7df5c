// A network receipt printer for tests: a TCP listener on a loopback address and
// a port of the system's choosing, which records the bytes of each connection
// and can misbehave in the ways real printers do. The same on both platforms:
// under Wine its Windows home runs on the host's own TCP stack.
//
//   FakePrinter printer;                              // 127.0.0.1, accepts and reads
//   print_raw_job(Raw9100{printer.host(), printer.port()}, "SGVsbG8=", 1, clock);
//   ASSERT_TRUE(printer.wait_for_connections(1));
//   EXPECT_EQ(printer.connections()[0], expected_bytes);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvio::test {

class FakePrinter {
public:
    enum class Mode {
        Accept,       // accept and read until the peer closes
        Refuse,       // the port is held but not listening: connects are refused
        Reset,        // accept, read one chunk, then reset the connection
        NeverRead,    // accept and never read: a large write hits the send time-out
        FullBacklog,  // listening with a full backlog and never accepting: connects time out
        TalkBack,     // as a printer with automatic status back: sends 4 status bytes when
                      // it accepts, then reads slowly (4 KiB every 100 ms through a small
                      // window, ~40 KB/s) until the peer closes
    };

    explicit FakePrinter(Mode mode = Mode::Accept, std::string host = "127.0.0.1");
    ~FakePrinter();
    FakePrinter(const FakePrinter&) = delete;
    FakePrinter& operator=(const FakePrinter&) = delete;

    const std::string& host() const;
    std::uint16_t port() const;

    // Applies to the connections that come after it returns; the port stays.
    void set_mode(Mode mode);

    // The bytes of each connection that has ended, in the order of acceptance.
    std::vector<std::vector<std::uint8_t>> connections() const;
    // Connections accepted so far, ended or not.
    std::size_t accepted() const;
    // Ended connections whose reading ended in a reset instead of an orderly close:
    // whatever was still on its way to the printer was lost.
    std::size_t resets() const;
    // Waits until at least n connections have ended.
    bool wait_for_connections(std::size_t n,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // The two halves (fake_printer_parts.h): what the printer has seen, kept the
    // same way on both platforms, and its sockets and threads, one home per
    // platform (posix/fake_printer.cpp, windows/fake_printer.cpp).
    class Record;
    class Sockets;

private:
    std::string m_host;
    std::unique_ptr<Record> m_record;
    std::unique_ptr<Sockets> m_sockets;  // its threads write to m_record: goes first
};

}  // namespace tarvio::test
