#include "common/task.h"

#include <pthread.h>

#include <thread>

namespace tarvio {
namespace {
thread_local const char* t_thread_name = nullptr;
thread_local const char* t_worker_label = nullptr;
}  // namespace

void set_thread_name(const char* name) {
    t_thread_name = name;
    // The OS limits names to 15 bytes; longer ones are only kept for our own lines.
    pthread_setname_np(pthread_self(), name);
}

const char* thread_name() { return t_thread_name ? t_thread_name : "?"; }

const char* worker_label() { return t_worker_label; }

WorkerLabelScope::WorkerLabelScope(const char* label) : m_previous(t_worker_label) {
    t_worker_label = label;
}

WorkerLabelScope::~WorkerLabelScope() { t_worker_label = m_previous; }

void Runtime::spawn(std::function<void()> task, const char* label) {
    {
        std::lock_guard lock(m_mutex);
        ++m_running;
    }
    std::thread([this, task = std::move(task), label]() mutable {
        set_thread_name(kRuntimeThreadName);
        {
            WorkerLabelScope scope(label);
            // What the task captured goes with it, before the task counts as ended:
            // a waiter may then free what those captures referred to.
            auto body = std::move(task);
            body();
        }
        std::lock_guard lock(m_mutex);
        if (--m_running == 0) {
            m_idle.notify_all();
        }
    }).detach();
}

bool Runtime::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_idle.wait_for(lock, timeout, [&] { return m_running == 0; });
}

std::size_t Runtime::running() {
    std::lock_guard lock(m_mutex);
    return m_running;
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

void FairMutex::unlock() {
    std::lock_guard lock(m_mutex);
    ++m_serving;
    m_turn.notify_all();
}

}  // namespace tarvio
