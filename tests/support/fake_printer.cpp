// The fake printer's record, and its public side; the sockets are in its homes.
#include "support/fake_printer.h"

#include <algorithm>

#include "support/fake_printer_parts.h"

namespace tarvio::test {

FakePrinter::Mode FakePrinter::Record::applied() const {
    std::lock_guard lock(m_mutex);
    return m_applied;
}

// Returns the request number along with the mode, so the socket side can hand that number back to
// mark_applied.
std::pair<FakePrinter::Mode, std::uint64_t> FakePrinter::Record::wanted() const {
    std::lock_guard lock(m_mutex);
    return {m_wanted, m_requested};
}

// Raising m_done to request releases every change_mode call whose request number is at or below
// it.
void FakePrinter::Record::mark_applied(Mode mode, std::uint64_t request) {
    std::lock_guard lock(m_mutex);
    m_applied = mode;
    m_done = request;
    m_changed.notify_all();
}

// Entries are only ever appended, so the returned index stays valid for add and close_connection
// even when the vector reallocates.
std::size_t FakePrinter::Record::open_connection() {
    std::lock_guard lock(m_mutex);
    m_connections.emplace_back();
    m_changed.notify_all();
    return m_connections.size() - 1;
}

void FakePrinter::Record::add(std::size_t index, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(m_mutex);
    auto& kept = m_connections[index].bytes;
    kept.insert(kept.end(), bytes.begin(), bytes.end());
}

void FakePrinter::Record::close_connection(std::size_t index, bool reset) {
    std::lock_guard lock(m_mutex);
    m_connections[index].ended = true;
    m_connections[index].reset = reset;
    m_changed.notify_all();
}

// Numbers each request, wakes the socket side while still holding the lock, then waits, which
// releases the mutex, until m_done reaches that number. Two calls get requests 1 and 2, and
// mark_applied(mode, 2) releases both.
void FakePrinter::Record::change_mode(Mode mode, const std::function<void()>& wake) {
    std::unique_lock lock(m_mutex);
    m_wanted = mode;
    const std::uint64_t request = ++m_requested;
    wake();
    m_changed.wait(lock, [&] { return m_done >= request; });
}

// Only connections that have ended are returned; ones still open are left out.
std::vector<std::vector<std::uint8_t>> FakePrinter::Record::connections() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::vector<std::uint8_t>> ended;
    for (const auto& c : m_connections) {
        if (c.ended) {
            ended.push_back(c.bytes);
        }
    }
    return ended;
}

std::size_t FakePrinter::Record::accepted() const {
    std::lock_guard lock(m_mutex);
    return m_connections.size();
}

std::size_t FakePrinter::Record::resets() const {
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(std::count_if(m_connections.begin(), m_connections.end(),
                                                  [](const Connection& c) { return c.reset; }));
}

// Counts ended connections, not accepted ones, and rechecks after each notify. Returns false if
// fewer than n have ended by the timeout.
bool FakePrinter::Record::wait_for_connections(std::size_t n,
                                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        return std::count_if(m_connections.begin(), m_connections.end(), [](const Connection& c) {
                   return c.ended;
               }) >= static_cast<std::ptrdiff_t>(n);
    });
}

// start_fake_printer is given *m_record, so this relies on m_record being built before m_sockets.
FakePrinter::FakePrinter(Mode mode, std::string host)
    : m_host(std::move(host)),
      m_record(std::make_unique<Record>(mode)),
      m_sockets(start_fake_printer(*m_record, mode, m_host)) {}

FakePrinter::~FakePrinter() = default;

const std::string& FakePrinter::host() const {
    return m_host;
}

std::uint16_t FakePrinter::port() const {
    return m_sockets->port();
}

// Blocks until the socket side reports the new mode as applied.
void FakePrinter::set_mode(Mode mode) {
    m_record->change_mode(mode, [this] { m_sockets->wake(); });
}

std::vector<std::vector<std::uint8_t>> FakePrinter::connections() const {
    return m_record->connections();
}

std::size_t FakePrinter::accepted() const {
    return m_record->accepted();
}

std::size_t FakePrinter::resets() const {
    return m_record->resets();
}

bool FakePrinter::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const {
    return m_record->wait_for_connections(n, timeout);
}

}  // namespace tarvio::test
