/*
 * Counts units of work in hand under one mutex, together with a flag that closes the point to new
 * work. begin_work waits while the point is closed, then counts one unit and hands back a Work
 * whose destruction calls end_work. close shuts the point and reports how many units are still
 * out, wait_quiet waits a bounded time for that count to reach zero, and reopen lets blocked
 * begin_work calls go on. end_quietly runs close and then wait_quiet, and logs what it found.
 */
#include "queue/quiet_point.h"

#include "common/log.h"

namespace tarvio::queue {

QuietPoint::Work::~Work() {
    if (m_point != nullptr) {
        m_point->end_work();
    }
}

// The returned Work keeps a raw pointer to this point and ends the work when it is destroyed, so
// it must not outlive the point.
QuietPoint::Work QuietPoint::begin_work() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return !m_closed; });
    ++m_in_hand;
    return Work(this);
}

// Each end wakes every waiter: wait_quiet rechecks for zero, and begin_work callers recheck the
// flag and sleep again.
void QuietPoint::end_work() {
    std::lock_guard lock(m_mutex);
    --m_in_hand;
    m_changed.notify_all();
}

// Does not wait and does not notify. The count it returns is only a snapshot; work already begun
// keeps running.
std::size_t QuietPoint::close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    return m_in_hand;
}

// Returns the count still in hand: 0 means quiet, and anything else means the bound ran out first.
std::size_t QuietPoint::wait_quiet(std::chrono::milliseconds bound) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, bound, [&] { return m_in_hand == 0; });
    return m_in_hand;
}

void QuietPoint::reopen() {
    std::lock_guard lock(m_mutex);
    m_closed = false;
    m_changed.notify_all();
}

std::size_t QuietPoint::in_hand() const {
    std::lock_guard lock(m_mutex);
    return m_in_hand;
}

// Leaves the point closed whether it returns true or false. Example: a bound of 30000 ms is logged
// as 30 s, and a bound under 1000 ms is logged as 0 s.
bool end_quietly(QuietPoint& point, std::string_view reason, std::chrono::milliseconds bound) {
    const std::size_t busy = point.close();
    if (busy > 0) {
        log::info(log::kAppTarget,
                  "{}: waiting up to {} s for {} job(s) in hand to finish printing and be recorded",
                  reason, std::chrono::duration_cast<std::chrono::seconds>(bound).count(), busy);
    }
    const auto start = std::chrono::steady_clock::now();
    const std::size_t left = point.wait_quiet(bound);
    if (left > 0) {
        log::error(log::kAppTarget,
                   "{}: {} job(s) still in hand after {} s; ending without them (they may print "
                   "again)",
                   reason, left, std::chrono::duration_cast<std::chrono::seconds>(bound).count());
        return false;
    }
    if (busy > 0) {
        log::info(log::kAppTarget, "{}: the jobs in hand are done after {} ms; ending", reason,
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count());
    }
    return true;
}

}  // namespace tarvio::queue
