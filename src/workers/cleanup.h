// The retry workers' hourly clean-up of old rows: one routine for both queues,
// which differ only in the store step and the texts of their log lines.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "queue/shared_db.h"
#include "queue/store.h"

namespace tarvio::workers {

struct Cleanup {
    std::string_view running;  // "Running DLQ cleanup"
    std::string_view failed;   // "DLQ cleanup failed", followed by ": {error}"
    std::string_view removed;  // "orphaned DLQ entries", after "Cleaned up {n} "
    // The store step: how many rows it deleted.
    std::function<Expected<std::uint64_t>(queue::Database&)> step;
};

// Runs `cleanup` under the store's lock once kCleanupInterval has passed since
// `last`, which it then moves on to now.
void clean_up_when_due(const Cleanup& cleanup, queue::SharedDb& db, Clock& clock,
                       Clock::TimePoint& last);

}  // namespace tarvio::workers
