/*
 * Implements the real clock's sleep and shared instance, and a manual clock whose sleepers block
 * on one condition variable until its time reaches their deadlines. One mutex guards all
 * ManualClock state: the current time, the deadlines of threads now asleep and the record of every
 * pause asked for. Each change notifies m_changed so that sleepers and wait_for_sleepers check
 * their conditions again. Tests call wait_for_sleepers before advance, so that the sleeper has
 * already registered its deadline when time moves.
 */
#include "common/clock.h"

#include <algorithm>
#include <thread>

namespace tarvio {

void SystemClock::sleep_for(Duration d) {
    std::this_thread::sleep_for(d);
}

SystemClock& SystemClock::instance() {
    static SystemClock clock;
    return clock;
}

Clock::TimePoint ManualClock::now() {
    std::lock_guard lock(m_mutex);
    return m_now;
}

void ManualClock::sleep_for(Duration d) {
    std::unique_lock lock(m_mutex);
    m_sleeps.push_back(d);
    if (m_mode == AutoAdvance::Yes) {
        // A negative pause leaves time where it is: -5 s moves m_now by zero.
        m_now += std::max(d, Duration::zero());
        m_changed.notify_all();
        return;
    }
    const TimePoint deadline = m_now + d;
    m_deadlines.push_back(deadline);
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_now >= deadline; });
    // Erases one equal entry only, so two sleepers with the same deadline each remove their own.
    m_deadlines.erase(std::find(m_deadlines.begin(), m_deadlines.end(), deadline));
    m_changed.notify_all();
}

void ManualClock::advance(Duration d) {
    std::lock_guard lock(m_mutex);
    m_now += d;
    m_changed.notify_all();
}

bool ManualClock::advance_to_next_deadline() {
    std::lock_guard lock(m_mutex);
    if (m_deadlines.empty()) {
        return false;
    }
    // The max keeps time from going back when the earliest deadline is already behind m_now.
    m_now = std::max(m_now, *std::min_element(m_deadlines.begin(), m_deadlines.end()));
    m_changed.notify_all();
    return true;
}

std::size_t ManualClock::sleepers() {
    std::lock_guard lock(m_mutex);
    // Counts only deadlines still ahead, so a thread whose deadline has passed but that has not
    // yet woken is not counted.
    return static_cast<std::size_t>(
        std::count_if(m_deadlines.begin(), m_deadlines.end(), [&](auto t) { return t > m_now; }));
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(m_deadlines.begin(), m_deadlines.end(),
                                                      [&](auto t) { return t > m_now; })) >= n;
    });
}

std::vector<Clock::Duration> ManualClock::sleeps() {
    std::lock_guard lock(m_mutex);
    return m_sleeps;
}

}  // namespace tarvio
