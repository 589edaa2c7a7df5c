#include "workers/worker_flags.h"

namespace tarvio::workers {

std::optional<StopFlag> WorkerFlags::start() {
    auto fresh = std::make_shared<std::atomic<bool>>(false);
    StopFlag expected;
    if (!m_current.compare_exchange_strong(expected, fresh)) {
        return std::nullopt;
    }
    return fresh;
}

void WorkerFlags::stop() {
    if (StopFlag task = m_current.exchange(nullptr)) {
        task->store(true);
    }
}

bool WorkerFlags::finish(const StopFlag& own) {
    own->store(true);
    StopFlag expected = own;
    return m_current.compare_exchange_strong(expected, nullptr);
}

bool WorkerFlags::running() const {
    return m_current.load() != nullptr;
}

}  // namespace tarvio::workers
