/*
 * Runs a store clean-up step at most once per kCleanupInterval: it runs the step under the store's
 * lock, logs a failure or a nonzero count, and then moves `last` on.
 */
#include "workers/cleanup.h"

#include "common/log.h"
#include "workers/retry_workers.h"

namespace tarvio::workers {

void clean_up_when_due(const Cleanup& cleanup, queue::SharedDb& db, Clock& clock,
                       Clock::TimePoint& last) {
    if (clock.now() - last < kCleanupInterval) {
        return;
    }
    log::info(log::kAppTarget, "{}", cleanup.running);
    db.with_lock([&](queue::Database& conn) {
        auto cleaned = cleanup.step(conn);
        if (!cleaned) {
            log::error(log::kAppTarget, "{}: {}", cleanup.failed, cleaned.error().display());
        } else if (*cleaned > 0) {
            log::info(log::kAppTarget, "Cleaned up {} {}", *cleaned, cleanup.removed);
        }
        // Moved on after a failure too, so a failing step waits a full interval before it is tried
        // again.
        last = clock.now();
    });
}

}  // namespace tarvio::workers
