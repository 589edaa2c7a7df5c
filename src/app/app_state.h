// The state that the commands and the workers share: the one job-store
// connection behind its fair lock, and each worker's running flag together with
// the stop flag of its current task. Built once at start-up and kept for the life
// of the process; commands borrow it, worker tasks take their own handles.
//
//   AppState state = make_app_state(std::move(connection));
//   state.dlq->running();   // what the queue statistics report
#pragma once

#include <memory>

#include "queue/shared_db.h"
#include "queue/store.h"
#include "workers/cloud_worker.h"
#include "workers/retry_workers.h"
#include "workers/worker_flags.h"

namespace tarvio::app {

struct AppState {
    queue::DbHandle db;
    // One per worker; each holds what were a running flag and a stop flag, so that
    // a stop reaches exactly the task it was meant for.
    std::shared_ptr<workers::WorkerFlags> cloud;
    std::shared_ptr<workers::WorkerFlags> dlq;
    std::shared_ptr<workers::WorkerFlags> error;
    // What a worker's task could not record in the store; its next task goes on
    // from there.
    std::shared_ptr<workers::UnstoredAck> cloud_unstored = std::make_shared<workers::UnstoredAck>();
    std::shared_ptr<workers::PrintedRows> dlq_printed = std::make_shared<workers::PrintedRows>();
};

// Every flag starts cleared: no worker runs until the page starts one. The
// workers' jobs in hand count at `quiet`.
AppState make_app_state(queue::Database db, std::shared_ptr<queue::QuietPoint> quiet =
                                                std::make_shared<queue::QuietPoint>());

}  // namespace tarvio::app
