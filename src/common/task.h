// Threads, tasks and their names. A long-running task (a worker, the update check)
// runs on a thread of its own; short tasks (the commands) share a bounded set of
// threads and wait their turn in a queue. Every run-time thread carries the run
// time's one shared thread name; a worker task also carries a task-local label
// that the log lines show. Labels and names are static texts.
//
//   Runtime rt;
//   rt.spawn([] { log_info(...); }, "dlq-worker");  // lines show [dlq-worker/tarvio-runtime]
//   rt.submit([] { answer(get_settings(state)); }); // a command
//   rt.wait_idle();                                 // tests: wait for every task to end
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// Runs detached tasks. A spawned task does not inherit the label of the task that
// spawned it.
class Runtime {
public:
    // Enough for a few commands that wait (for the store's lock, a printer's
    // connection time-out) while the others go on.
    static constexpr std::size_t kShortTaskThreads = 8;

    explicit Runtime(std::size_t short_task_threads = kShortTaskThreads);
    // Tasks still queued are dropped; running ones go on to their end.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // A task that may run for the life of the process: a thread of its own, so it
    // never holds a place that short tasks wait for.
    void spawn(std::function<void()> task, const char* label = nullptr);
    // A short task: runs on one of at most `short_task_threads` threads, in the
    // order submitted. It may wait for a lock or the network, but never for
    // another short task: that one might be queued behind it.
    void submit(std::function<void()> task);
    // Waits until no task runs or waits; false on time-out.
    bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::size_t running();

private:
    struct Shared;
    void start_pool_thread();
    std::shared_ptr<Shared> m_shared;
};

// Opens once and stays open; any thread may open it or wait for it.
class Gate {
public:
    void open();
    // True once the gate is open; false when `at_most` passed first.
    bool wait_open(std::chrono::milliseconds at_most);

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
};

// A fair mutex: waiters get the lock in the order they asked for it, so a worker
// that takes the lock round after round cannot starve a command. Meets Lockable.
class FairMutex {
public:
    void lock();
    bool try_lock();
    void unlock();
    // How many threads wait for the lock now (its holder not counted): a count a
    // caller can watch to see that another is kept out, without guessing a pause.
    std::size_t waiting();

private:
    std::mutex m_mutex;
    std::condition_variable m_turn;
    std::uint64_t m_next_ticket = 0;
    std::uint64_t m_serving = 0;
};

}  // namespace tarvio
