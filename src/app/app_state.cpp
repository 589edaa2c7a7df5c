/*
 * Builds the shared state from one job-store connection: the connection becomes a shared handle
 * tied to `quiet`, and each of cloud, dlq and error gets a fresh flag set.
 */
#include "app/app_state.h"

#include <utility>

namespace tarvio::app {

AppState make_app_state(queue::Database db, std::shared_ptr<queue::QuietPoint> quiet) {
    // Fields not named here, cloud_unstored and dlq_printed, take their member defaults, a new
    // object each.
    return AppState{
        .db = queue::make_shared_db(std::move(db), std::move(quiet)),
        .cloud = std::make_shared<workers::WorkerFlags>(),
        .dlq = std::make_shared<workers::WorkerFlags>(),
        .error = std::make_shared<workers::WorkerFlags>(),
    };
}

}  // namespace tarvio::app
