// The running flag of one worker and the stop flag of the task it belongs to.
//
// Every accepted start makes a fresh stop flag for the task that it will spawn, in
// the same atomic step that sets the running flag; a stop raises exactly that flag
// and clears the running flag. So a stop reaches the task it was meant for, also
// while the start that spawns it is still under way, and no later start can take
// it back: the stopped task ends at its next look while a new task runs.
//
//   auto flags = std::make_shared<WorkerFlags>();
//   if (auto stop = flags->start()) {        // nothing when already running
//       runtime.spawn([stop = *stop] { while (!stop->load()) { ... } });
//   }
//   flags->stop();                           // that task ends at its next look
#pragma once

#include <atomic>
#include <memory>
#include <optional>

namespace tarvio::workers {

// A task's own stop request: raised by a stop, never cleared.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

class WorkerFlags {
public:
    // Sets the running flag. Gives the new task's stop flag (clear), or nothing
    // when the running flag was set already.
    std::optional<StopFlag> start();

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
    std::atomic<StopFlag> m_current;  // empty while not running
};

}  // namespace tarvio::workers
