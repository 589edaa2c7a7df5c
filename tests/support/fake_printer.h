// A network receipt printer for tests: a TCP listener on a loopback address and
// a port of the system's choosing, which records the bytes of each connection
// and can misbehave in the ways real printers do.
//
//   FakePrinter printer;                              // 127.0.0.1, accepts and reads
//   print_raw_job(Raw9100{printer.host(), printer.port()}, "SGVsbG8=", 1, clock);
//   ASSERT_TRUE(printer.wait_for_connections(1));
//   EXPECT_EQ(printer.connections()[0], expected_bytes);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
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

    const std::string& host() const { return m_host; }
    std::uint16_t port() const { return m_port; }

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

private:
    struct Connection {
        std::vector<std::uint8_t> bytes;
        bool ended = false;
        bool reset = false;
    };

    void run();
    void apply(Mode mode);
    void open_socket(bool listening, int backlog, bool small_window);
    void fill_backlog();
    void leave_backlog();
    void accept_one(Mode mode);
    void serve(int fd, std::size_t index, Mode mode);

    const std::string m_host;
    std::uint16_t m_port = 0;
    int m_family = 0;
    int m_socket = -1;  // owned by the accept thread once it runs
    bool m_listening = false;
    int m_stop = -1;             // eventfd: set once, when the printer goes
    int m_wake = -1;             // eventfd: a mode change is waiting
    std::vector<int> m_fillers;  // our own connections that fill the backlog
    std::vector<int> m_silent;   // accepted and never read
    std::vector<std::thread> m_readers;
    std::thread m_acceptor;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Mode m_wanted;
    Mode m_applied;
    std::uint64_t m_requested = 0;  // mode changes asked for
    std::uint64_t m_done = 0;       // and applied
    std::vector<Connection> m_connections;
};

}  // namespace tarvio::test
