// The running flag of one worker, the stop flag of the task it belongs to, and the
// line in which the worker's tasks take their turns.
//
// Every accepted start makes a fresh stop flag for the task that it will spawn, in
// the same step that sets the running flag; a stop raises exactly that flag and
// clears the running flag. So a stop reaches the task it was meant for, also while
// the start that spawns it is still under way, and no later start can take it back.
//
// A stopped task ends only at its next look at its flag, which may come after a
// print or a pause. A start that comes before then must not let two tasks of one
// worker work at once (both would poll, and print, the same jobs), so every start
// also gives its task a turn: the task waits for it before its first round, and it
// comes once every task started before it has ended. The start itself never waits.
//
//   auto flags = std::make_shared<WorkerFlags>();
//   if (auto task = flags->start()) {        // nothing when already running
//       runtime.spawn([task = *task] {
//           task.turn.wait();                // the previous task has ended
//           while (!task.stop->load()) { ... }
//       });                                  // the turn passes on when the task goes
//   }
//   flags->stop();                           // that task ends at its next look
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace tarvio::workers {

// A task's own stop request: raised by a stop, never cleared.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// One task's place in the line of its worker's tasks. Copies share the place; it
// is given up when the last copy goes (whether or not it was waited for), and the
// next task's turn comes once every earlier place has been given up.
class Turn {
public:
    struct Line;

    Turn(std::shared_ptr<Line> line, std::uint64_t place);

    // Blocks until every task started before this one has ended.
    void wait() const;
    // Whether wait() would return at once.
    bool has_come() const;

private:
    struct Place;
    std::shared_ptr<Place> m_place;
};

// What an accepted start gives the task it spawns.
struct TaskStart {
    StopFlag stop;
    Turn turn;
};

class WorkerFlags {
public:
    WorkerFlags();

    // Sets the running flag. Gives the new task's stop flag (clear) and its turn,
    // or nothing when the running flag was set already.
    std::optional<TaskStart> start();

    // Raises the stop flag of the task that the running flag belongs to, if any,
    // and clears the running flag. Also when nothing runs.
    void stop();

    // A task's own end (the cloud worker on an authentication failure): raises
    // `own` and clears the running flag while it still belongs to that task, so
    // a task that was already stopped cannot clear the flag of its successor.
    // True when it cleared the running flag.
    bool finish(const StopFlag& own);

    // Set by an accepted start until the next stop or the task's own end; not a
    // sign of life.
    bool running() const;

private:
    mutable std::mutex m_mutex;
    StopFlag m_current;              // guarded by m_mutex; empty while not running
    std::uint64_t m_next_place = 0;  // guarded by m_mutex
    std::shared_ptr<Turn::Line> m_line;
};

}  // namespace tarvio::workers
