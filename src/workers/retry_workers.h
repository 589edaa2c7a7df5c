// The two retry workers. The dead letter worker prints failed jobs again in rounds
// (30 s apart): network jobs on their printer, spooler jobs through the spooler.
// It deletes a row that prints (with its job's error rows), counts a failure on one
// that does not and moves it to the error queue after its fifth failed attempt. The
// error-queue worker copies exhausted jobs back into the dead letter queue in
// rounds (5 min apart), counting a cycle on each error row and deleting it after
// its last cycle. Both clean up old rows hourly and end by themselves at the top
// of a round once their stop flag is raised.
//
//   auto printed = std::make_shared<PrintedRows>();   // kept across the worker's tasks
//   runtime.spawn([=, &clock, &spooler] { dlq_worker(db, stop, clock, spooler, *printed); },
//                 "dlq-worker");
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string_view>

#include "common/clock.h"
#include "printing/spooler.h"
#include "queue/shared_db.h"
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

// Dead-letter rows that printed but that the store could not delete (a full disk,
// a read-only file): row id -> job id. The worker prints no row of these jobs
// again and retries the deletion every round until it succeeds. Outlives a task, so
// that the worker's next task (after a stop and a start) knows them too; one task
// at a time uses it (see Turn).
struct PrintedRows {
    std::map<std::int64_t, std::uint64_t> undeleted;
};

// Runs until `stop` is seen at the top of a round. Every pause, printer output's
// included, goes through `clock`; rows of failed spooler jobs print through
// `spooler`.
void dlq_worker(queue::DbHandle db, StopFlag stop, Clock& clock, printing::Spooler& spooler,
                PrintedRows& printed);
void error_queue_worker(queue::DbHandle db, StopFlag stop, Clock& clock);

}  // namespace tarvio::workers
