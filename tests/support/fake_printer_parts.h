// The halves of a FakePrinter, for its platform homes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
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

// Starts listening on `host` (an IPv4 or IPv6 literal) in `mode`; throws
// std::runtime_error when it cannot.
std::unique_ptr<FakePrinter::Sockets> start_fake_printer(FakePrinter::Record& record,
                                                         FakePrinter::Mode mode,
                                                         const std::string& host);

}  // namespace tarvio::test
