#include "common/task.h"

#include <deque>
#include <system_error>
#include <thread>

#include "common/thread_name.h"

namespace tarvio {
namespace {
thread_local const char* t_thread_name = nullptr;
thread_local const char* t_worker_label = nullptr;
}  // namespace

void set_thread_name(const char* name) {
    t_thread_name = name;
    // The OS limits names to 15 bytes; longer ones are only kept for our own lines.
    set_system_thread_name(name);
}

const char* thread_name() {
    return t_thread_name ? t_thread_name : "?";
}

const char* worker_label() {
    return t_worker_label;
}

WorkerLabelScope::WorkerLabelScope(const char* label) : m_previous(t_worker_label) {
    t_worker_label = label;
}

WorkerLabelScope::~WorkerLabelScope() {
    t_worker_label = m_previous;
}

// What the threads share with the run time: they may outlive it (tests end with
// idle threads of the pool still waiting).
struct Runtime::Shared {
    std::mutex mutex;
    std::condition_variable idle;
    std::condition_variable work;
    std::size_t running = 0;  // spawned, queued or running short tasks
    std::deque<std::function<void()>> queue;
    std::size_t threads = 0;       // of the pool
    std::size_t idle_threads = 0;  // of the pool, waiting for work
    std::size_t max_threads = 0;
    bool closing = false;

    void task_ended() {
        std::lock_guard lock(mutex);
        if (--running == 0) {
            idle.notify_all();
        }
    }
};

namespace {

void run_body(std::function<void()>& task, const char* label) {
    WorkerLabelScope scope(label);
    // What the task captured goes with it, before the task counts as ended: a
    // waiter may then free what those captures referred to.
    auto body = std::move(task);
    body();
}

}  // namespace

Runtime::Runtime(std::size_t short_task_threads) : m_shared(std::make_shared<Shared>()) {
    m_shared->max_threads = short_task_threads == 0 ? 1 : short_task_threads;
}

Runtime::~Runtime() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(m_shared->mutex);
    m_shared->closing = true;
    dropped.swap(m_shared->queue);
    m_shared->running -= dropped.size();
    m_shared->work.notify_all();
    // `dropped` goes before the lock is released: tasks hold nothing that takes it.
}

void Runtime::spawn(std::function<void()> task, const char* label) {
    {
        std::lock_guard lock(m_shared->mutex);
        ++m_shared->running;
    }
    std::thread([shared = m_shared, task = std::move(task), label]() mutable {
        set_thread_name(kRuntimeThreadName);
        run_body(task, label);
        shared->task_ended();
    }).detach();
}

void Runtime::submit(std::function<void()> task) {
    std::lock_guard lock(m_shared->mutex);
    ++m_shared->running;
    m_shared->queue.push_back(std::move(task));
    // A new thread only while the waiting tasks outnumber the idle threads.
    if (m_shared->queue.size() <= m_shared->idle_threads ||
        m_shared->threads == m_shared->max_threads) {
        m_shared->work.notify_one();
        return;
    }
    ++m_shared->threads;
    try {
        start_pool_thread();
    } catch (const std::system_error&) {
        // No thread to be had now: the task waits for one of the running ones, or
        // for the next submit to try again.
        --m_shared->threads;
    }
}

// With the mutex held.
void Runtime::start_pool_thread() {
    std::thread([shared = m_shared] {
        set_thread_name(kRuntimeThreadName);
        std::unique_lock lock(shared->mutex);
        while (true) {
            ++shared->idle_threads;
            shared->work.wait(lock, [&] { return shared->closing || !shared->queue.empty(); });
            --shared->idle_threads;
            if (shared->queue.empty()) {
                --shared->threads;
                return;  // closing
            }
            auto task = std::move(shared->queue.front());
            shared->queue.pop_front();
            lock.unlock();
            run_body(task, nullptr);
            shared->task_ended();
            lock.lock();
        }
    }).detach();
}

bool Runtime::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_shared->mutex);
    return m_shared->idle.wait_for(lock, timeout, [&] { return m_shared->running == 0; });
}

std::size_t Runtime::running() {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->running;
}

void FairMutex::lock() {
    std::unique_lock lock(m_mutex);
    const std::uint64_t ticket = m_next_ticket++;
    m_turn.wait(lock, [&] { return m_serving == ticket; });
}

bool FairMutex::try_lock() {
    std::lock_guard lock(m_mutex);
    if (m_serving != m_next_ticket) {
        return false;
    }
    ++m_next_ticket;
    return true;
}

std::size_t FairMutex::waiting() {
    std::lock_guard lock(m_mutex);
    const std::uint64_t taken = m_next_ticket - m_serving;  // the holder's ticket too
    return taken == 0 ? 0 : static_cast<std::size_t>(taken - 1);
}

void FairMutex::unlock() {
    std::lock_guard lock(m_mutex);
    ++m_serving;
    m_turn.notify_all();
}

void Gate::open() {
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
    }
    m_opened.notify_all();
}

bool Gate::wait_open(std::chrono::milliseconds at_most) {
    std::unique_lock lock(m_mutex);
    return m_opened.wait_for(lock, at_most, [this] { return m_open; });
}

}  // namespace tarvio
