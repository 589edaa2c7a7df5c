/*
 * Implements the turn line and the running and stop flags declared in the header. An accepted
 * start hands its task a fresh stop flag and the next place number. Stop and finish both clear the
 * current flag under the same mutex. A place's destructor moves the line's serving counter past
 * its own number, and past any later places already given up, then wakes the waiters.
 */
#include "workers/worker_flags.h"

#include <utility>

namespace tarvio::workers {

struct Turn::Line {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t serving = 0;     // the place whose turn it is
    std::set<std::uint64_t> left;  // later places given up before their turn came
};

struct Turn::Place {
    Place(std::shared_ptr<Line> line_, std::uint64_t number_)
        : line(std::move(line_)), number(number_) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    // A place that goes before its turn is parked in `left`; when the served place goes, serving
    // moves on past every parked number. Example: places 0, 1 and 2 exist; 2 goes first, so
    // left={2}; 0 goes, so serving=1; 1 goes, so serving=2, 2 is erased, and serving=3.
    ~Place() {
        std::lock_guard lock(line->mutex);
        if (number != line->serving) {
            line->left.insert(number);
            return;
        }
        ++line->serving;
        while (line->left.erase(line->serving) > 0) {
            ++line->serving;
        }
        line->changed.notify_all();
    }

    std::shared_ptr<Line> line;
    std::uint64_t number;
};

Turn::Turn(std::shared_ptr<Line> line, std::uint64_t place)
    : m_place(std::make_shared<Place>(std::move(line), place)) {}

void Turn::wait() const {
    Line& line = *m_place->line;
    std::unique_lock lock(line.mutex);
    line.changed.wait(lock, [&] { return line.serving == m_place->number; });
}

bool Turn::has_come() const {
    Line& line = *m_place->line;
    std::lock_guard lock(line.mutex);
    return line.serving == m_place->number;
}

WorkerFlags::WorkerFlags() : m_line(std::make_shared<Turn::Line>()) {}

std::optional<TaskStart> WorkerFlags::start() {
    std::lock_guard lock(m_mutex);
    if (m_current) {
        return std::nullopt;
    }
    m_current = std::make_shared<std::atomic<bool>>(false);
    return TaskStart{m_current, Turn(m_line, m_next_place++)};
}

void WorkerFlags::stop() {
    std::lock_guard lock(m_mutex);
    if (StopFlag task = std::exchange(m_current, nullptr)) {
        task->store(true);
    }
}

bool WorkerFlags::finish(const StopFlag& own) {
    own->store(true);
    std::lock_guard lock(m_mutex);
    // A stop, or a later start, has replaced the current flag, so the running flag belongs to
    // another task and stays as it is.
    if (m_current != own) {
        return false;
    }
    m_current = nullptr;
    return true;
}

bool WorkerFlags::running() const {
    std::lock_guard lock(m_mutex);
    return m_current != nullptr;
}

}  // namespace tarvio::workers
