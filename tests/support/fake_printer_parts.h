// The halves of a FakePrinter, for its platform homes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_printer.h"

namespace tarvio::test {

// What the printer has seen, and the mode it is asked for: shared by the test's
// thread and the printer's threads.
class FakePrinter::Record {
public:
    explicit Record(Mode mode) : m_wanted(mode), m_applied(mode) {}

    // The printer's side.
    Mode applied() const;
    // The mode asked for last, and the number of that request.
    std::pair<Mode, std::uint64_t> wanted() const;
    void mark_applied(Mode mode, std::uint64_t request);
    // An accepted connection; its index.
    std::size_t open_connection();
    void add(std::size_t index, std::span<const std::uint8_t> bytes);
    void close_connection(std::size_t index, bool reset);

    // The test's side: asks for `mode`, calls `wake` so that the printer sees the
    // request, and waits until the printer has applied it.
    void change_mode(Mode mode, const std::function<void()>& wake);
    std::vector<std::vector<std::uint8_t>> connections() const;
    std::size_t accepted() const;
    std::size_t resets() const;
    bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const;

private:
    struct Connection {
        std::vector<std::uint8_t> bytes;
        bool ended = false;
        bool reset = false;
    };

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Mode m_wanted;
    Mode m_applied;
    std::uint64_t m_requested = 0;  // mode changes asked for
    std::uint64_t m_done = 0;       // and applied
    std::vector<Connection> m_connections;
};

// The listener and its threads. Stopping them is the destructor's work.
class FakePrinter::Sockets {
public:
    virtual ~Sockets() = default;
    virtual std::uint16_t port() const = 0;
    // A mode change is waiting in the record.
    virtual void wake() = 0;
};

// What the modes mean, the same in both homes: which socket each mode wants, what
// becomes of the connections that the old mode had already let in, and who reads
// a new connection. The home makes the socket calls; `Native` is its socket.
template <typename Native>
class FakePrinterHome : public FakePrinter::Sockets {
public:
    std::uint16_t port() const final { return m_port; }

protected:
    using Mode = FakePrinter::Mode;

    FakePrinterHome(FakePrinter::Record& record, Mode mode, std::string host)
        : m_record(record), m_host(std::move(host)), m_applied(mode) {}

    // The home's socket calls.
    // A new socket on m_host and m_port in place of the old one; a port of 0 is
    // the system's choice, kept in m_port.
    virtual void open_socket(bool listening, int backlog, bool small_window) = 0;
    // Our own connections fill the listener's backlog, and go again.
    virtual void fill_backlog() = 0;
    virtual void leave_backlog() = 0;
    // A connection is waiting to be accepted.
    virtual bool connection_waiting() = 0;
    // The next connection, if the accept succeeds.
    virtual std::optional<Native> accept_connection() = 0;
    // Reads one accepted connection until it ends, on a thread of its own.
    virtual void serve(Native connection, std::size_t index, Mode mode) = 0;
    // Watches for mode changes and connections until the printer goes.
    virtual void run() = 0;

    // From the home's constructor, once its own part is set up.
    void start() {
        open_socket(false, 0, false);  // picks the port
        apply(m_applied);
        m_acceptor = std::thread([this] { run(); });
    }

    // From the home's destructor, once it has told its threads to stop.
    void join() {
        m_acceptor.join();
        for (auto& reader : m_readers) {
            reader.join();
        }
    }

    bool accepting() const { return m_applied != Mode::Refuse && m_applied != Mode::FullBacklog; }

    // The mode the test asked for last, applied on the accept thread.
    void apply_wanted() {
        const auto [wanted, request] = m_record.wanted();
        apply(wanted);
        m_applied = wanted;
        m_record.mark_applied(wanted, request);
    }

    void accept_one(Mode mode) {
        const std::optional<Native> connection = accept_connection();
        if (!connection) {
            return;
        }
        const std::size_t index = m_record.open_connection();
        if (mode == Mode::NeverRead) {
            m_silent.push_back(*connection);
        } else {
            m_readers.emplace_back([this, c = *connection, index, mode] { serve(c, index, mode); });
        }
    }

    FakePrinter::Record& m_record;
    const std::string m_host;
    std::uint16_t m_port = 0;
    int m_family = 0;
    Mode m_applied;                // the accept thread's own copy
    std::vector<Native> m_silent;  // accepted and never read

private:
    void apply(Mode mode) {
        if (m_applied == Mode::FullBacklog) {
            leave_backlog();
        }
        // Connections the system has already completed belong to the old mode; a
        // new socket would drop them.
        if (m_listening && m_applied != Mode::FullBacklog) {
            while (connection_waiting()) {
                accept_one(m_applied);
            }
        }
        switch (mode) {
            case Mode::Refuse:
                reopen(false, 0, false);
                break;
            case Mode::FullBacklog:
                reopen(true, 0, false);
                fill_backlog();
                break;
            case Mode::Accept:
            case Mode::Reset:
                reopen(true, 16, false);
                break;
            case Mode::NeverRead:
            case Mode::TalkBack:
                reopen(true, 16, true);
                break;
        }
    }

    void reopen(bool listening, int backlog, bool small_window) {
        open_socket(listening, backlog, small_window);
        m_listening = listening;
    }

    bool m_listening = false;
    std::vector<std::thread> m_readers;
    std::thread m_acceptor;
};

// Starts listening on `host` (an IPv4 or IPv6 literal) in `mode`; throws
// std::runtime_error when it cannot.
std::unique_ptr<FakePrinter::Sockets> start_fake_printer(FakePrinter::Record& record,
                                                         FakePrinter::Mode mode,
                                                         const std::string& host);

}  // namespace tarvio::test
