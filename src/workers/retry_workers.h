// The two retry workers. The dead letter worker prints failed network jobs again
// in rounds (30 s apart), deletes a row that prints, counts a failure on one that
// does not and moves it to the error queue after its fifth failed attempt. The
// error-queue worker copies exhausted jobs back into the dead letter queue in
// rounds (5 min apart), counting a cycle on each error row and deleting it after
// its last cycle. Both clean up old rows hourly and end by themselves at the top
// of a round once their stop flag is raised.
//
//   runtime.spawn([=, &clock] { dlq_worker(db, stop, clock); }, "dlq-worker");
#pragma once

#include <chrono>
#include <cstdint>

#include "common/clock.h"
#include "workers/shared_db.h"
#include "workers/worker_flags.h"

namespace tarvio::workers {

inline constexpr std::uint32_t kDlqRetryLimit = 5;
inline constexpr std::uint32_t kDlqFinalRetryCount = kDlqRetryLimit - 1;
inline constexpr std::uint32_t kErrorCycleLimit = 3;
inline constexpr std::uint64_t kRetryBatch = 10;
inline constexpr std::uint32_t kCleanupAgeDays = 1;
inline constexpr std::chrono::milliseconds kDlqRowPause{500};
inline constexpr std::chrono::seconds kDlqRoundPause{30};
inline constexpr std::chrono::milliseconds kErrorRowPause{200};
inline constexpr std::chrono::seconds kErrorRoundPause{300};
inline constexpr std::chrono::seconds kCleanupInterval{3600};

// Runs until `stop` is seen at the top of a round. Every pause, printer output's
// included, goes through `clock`.
void dlq_worker(DbHandle db, StopFlag stop, Clock& clock);
void error_queue_worker(DbHandle db, StopFlag stop, Clock& clock);

}  // namespace tarvio::workers
