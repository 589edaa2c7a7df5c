// The point at which the process may end by itself (the window closed, an update
// about to start in its place): no job between its print and its record.
//
// A job that has printed but whose record (its dead-letter row, its deleted row,
// `last_ack_job_id`) is not yet in the store would print again in the next
// process. So each worker holds a Work from before a print to after the store step
// that records it; the process, before it ends, closes the point and waits, for a
// bounded time, until no work is in hand. A worker that comes to its next job once
// the point is closed waits there, with nothing in hand, for the process to end
// around it (or for the point to open again, when an update could not start).
// A crash or a kill skips all of this: at-least-once, as before.
//
//   auto quiet = std::make_shared<QuietPoint>();
//   { auto work = quiet->begin_work(); print(job); record(job); }   // a worker
//   end_quietly(*quiet, "The window was closed");                   // before the end
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>

namespace tarvio::queue {

// How long the process waits for the work in hand before it ends anyway.
inline constexpr std::chrono::seconds kQuietBound{10};

class QuietPoint {
public:
    // One job or row in hand. Move-only; the work ends when it goes.
    class Work {
    public:
        explicit Work(QuietPoint* point) : m_point(point) {}
        Work(Work&& other) noexcept : m_point(other.m_point) { other.m_point = nullptr; }
        Work& operator=(Work&&) = delete;
        Work(const Work&) = delete;
        ~Work();

    private:
        QuietPoint* m_point;
    };

    // Before a print. While the point is closed it waits until it opens again.
    Work begin_work();

    // No new work begins from now on; gives the number of works in hand.
    std::size_t close();
    // Waits until no work is in hand or `bound` has passed; the number of works
    // still in hand (0: quiet).
    std::size_t wait_quiet(std::chrono::milliseconds bound);
    // Work may begin again.
    void reopen();

    std::size_t in_hand() const;

private:
    void end_work();

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_closed = false;      // guarded by m_mutex
    std::size_t m_in_hand = 0;  // guarded by m_mutex
};

// Closes `point` with the log lines that tell of the wait: `reason` says why the
// process ends ("The window was closed"). False when work was still in hand
// after `bound`.
bool end_quietly(QuietPoint& point, std::string_view reason,
                 std::chrono::milliseconds bound = kQuietBound);

}  // namespace tarvio::queue
