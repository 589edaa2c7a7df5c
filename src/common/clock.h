// Time as a value that code is handed. Workers and printer output pause through a
// Clock so that tests drive their 30 s, 5 min and back-off pauses with a
// ManualClock instead of waiting for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace tarvio {

class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    // Monotonic time: never jumps with the wall clock.
    virtual TimePoint now() = 0;
    // Blocks the calling thread for d.
    virtual void sleep_for(Duration d) = 0;
};

// The real monotonic clock and real sleeps.
class SystemClock final : public Clock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(Duration d) override;

    static SystemClock& instance();
};

// A clock that only moves when told to. A sleeper blocks until advance() has
// moved time past its deadline; with AutoAdvance::Yes a sleep moves time by itself
// and returns at once, which suits single-threaded code whose pauses only need
// to be recorded.
class ManualClock final : public Clock {
public:
    enum class AutoAdvance { No, Yes };

    explicit ManualClock(AutoAdvance mode = AutoAdvance::No) : m_mode(mode) {}

    TimePoint now() override;
    void sleep_for(Duration d) override;

    void advance(Duration d);
    // Moves time to the earliest sleeper's deadline; false when nobody sleeps.
    bool advance_to_next_deadline();
    std::size_t sleepers();
    // Waits (in real time, up to `timeout`) until at least n threads sleep.
    bool wait_for_sleepers(std::size_t n,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Every pause asked for so far, in order.
    std::vector<Duration> sleeps();

private:
    const AutoAdvance m_mode;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    TimePoint m_now{};  // starts at the clock's epoch
    std::vector<TimePoint> m_deadlines;
    std::vector<Duration> m_sleeps;
};

}  // namespace tarvio
