// Threads, tasks and their names. Each run-time task runs on a thread of its own
// that carries the run time's one shared thread name; a worker task also carries a
// task-local label that the log lines show. Labels and names are static texts.
//
//   Runtime rt;
//   rt.spawn([] { log_info(...); }, "dlq-worker");  // lines show [dlq-worker/tarvio-runtime]
//   rt.wait_idle();                                 // tests: wait for every task to end
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tarvio {

inline constexpr const char* kMainThreadName = "main";
inline constexpr const char* kRuntimeThreadName = "tarvio-runtime";

// Names the calling thread (also for the OS, where it fits). Unnamed threads show "?".
void set_thread_name(const char* name);
const char* thread_name();

// The current task's worker label, or nullptr outside a labelled task.
const char* worker_label();

// Sets the label for the current thread's task while in scope.
class WorkerLabelScope {
public:
    explicit WorkerLabelScope(const char* label);
    ~WorkerLabelScope();
    WorkerLabelScope(const WorkerLabelScope&) = delete;
    WorkerLabelScope& operator=(const WorkerLabelScope&) = delete;

private:
    const char* m_previous;
};

// Runs detached tasks, one thread each. A spawned task does not inherit the label
// of the task that spawned it.
class Runtime {
public:
    Runtime() = default;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void spawn(std::function<void()> task, const char* label = nullptr);
    // Waits until no task runs; false on time-out.
    bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::size_t running();

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::size_t m_running = 0;
};

// A fair mutex: waiters get the lock in the order they asked for it, so a worker
// that takes the lock round after round cannot starve a command. Meets Lockable.
class FairMutex {
public:
    void lock();
    bool try_lock();
    void unlock();

private:
    std::mutex m_mutex;
    std::condition_variable m_turn;
    std::uint64_t m_next_ticket = 0;
    std::uint64_t m_serving = 0;
};

}  // namespace tarvio
