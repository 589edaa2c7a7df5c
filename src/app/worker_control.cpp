/*
 * Starts and stops the background workers for the page's commands. Each start asks that worker's
 * flags object in AppState for a task, and an empty result means the worker is already running, so
 * the start is ignored. The spawned closure copies the shared database handle and the task, waits
 * on task.turn and then runs the worker loop with task.stop, so a later stop() ends that loop.
 * Starting the cloud worker also starts the DLQ and error-queue workers if they are not running,
 * and stopping it stops them.
 */
#include "app/worker_control.h"

#include <optional>
#include <string>
#include <utility>

#include "common/log.h"
#include "workers/retry_workers.h"

namespace tarvio::app {
namespace {

using log::kAppTarget;

}  // namespace

void spawn_dlq_worker(AppState& state, const WorkerEnv& env) {
    auto task = state.dlq->start();
    if (!task) {
        log::info(kAppTarget, "DLQ worker already running; ignoring start");
        return;
    }
    log::info(kAppTarget, "Starting DLQ retry worker");
    env.runtime.spawn(
        [db = state.db, task = std::move(*task), printed = state.dlq_printed, &clock = env.clock,
         &spooler = env.spooler] {
            // The loop starts only once this wait returns.
            task.turn.wait();
            workers::dlq_worker(db, task.stop, clock, spooler, *printed);
        },
        "dlq-worker");
}

void spawn_error_worker(AppState& state, const WorkerEnv& env) {
    auto task = state.error->start();
    if (!task) {
        log::info(kAppTarget, "Error queue worker already running; ignoring start");
        return;
    }
    log::info(kAppTarget, "Starting error queue worker (5 min interval)");
    env.runtime.spawn(
        [db = state.db, task = std::move(*task), &clock = env.clock] {
            task.turn.wait();
            workers::error_queue_worker(db, task.stop, clock);
        },
        "error-worker");
}

void stop_dlq_worker(AppState& state) {
    log::info(kAppTarget, "Stopping DLQ retry worker");
    state.dlq->stop();
}

void stop_error_worker(AppState& state) {
    log::info(kAppTarget, "Stopping error queue worker");
    state.error->stop();
}

void start_cloud_now(AppState& state, const WorkerEnv& env) {
    // The task's stop flag is made together with the setting of the running flag,
    // so a stop that comes while this start waits for the lock below still ends
    // the task that it spawns.
    auto task = state.cloud->start();
    if (!task) {
        log::info(kAppTarget, "Cloud worker already running; ignoring start");
        return;
    }
    log::info(kAppTarget, "Starting cloud print worker");
    // Each spawn asks its own flags for a task again, so a DLQ start that races this check is
    // still ignored rather than run twice.
    if (!state.dlq->running()) {
        log::info(kAppTarget, "Auto-starting DLQ worker");
        spawn_dlq_worker(state, env);
    }
    if (!state.error->running()) {
        log::info(kAppTarget, "Auto-starting Error queue worker");
        spawn_error_worker(state, env);
    }

    // A failed read counts as no token and is not reported.
    std::optional<std::string> token = state.db->with_lock([](queue::Database& conn) {
        auto value = queue::get_setting(conn, "device_token");
        return value ? std::move(*value) : std::nullopt;
    });

    workers::CloudWorkerEnv cloud_env{env.clock,        env.spooler, env.events,
                                      env.cloud_origin, nullptr,     env.random};
    env.runtime.spawn(
        [cloud_env = std::move(cloud_env), roots = env.cloud_roots, db = state.db,
         task = std::move(*task), flags = state.cloud, token = std::move(token),
         unstored = state.cloud_unstored]() mutable {
            task.turn.wait();
            // The roots are built inside the task after the wait, not on the caller's thread; an
            // empty roots function leaves them null.
            cloud_env.roots = roots ? roots() : nullptr;
            workers::cloud_worker(cloud_env, std::move(db), task.stop, std::move(flags),
                                  std::move(token), *unstored);
        },
        "cloud-worker");
}

void stop_cloud_now(AppState& state) {
    log::info(kAppTarget, "Stopping cloud print worker");
    state.cloud->stop();
    // The helpers are stopped only when running, so a page stop of either worker in between does
    // not log a second stop.
    if (state.dlq->running()) {
        log::info(kAppTarget, "Auto-stopping DLQ worker");
        stop_dlq_worker(state);
    }
    if (state.error->running()) {
        log::info(kAppTarget, "Auto-stopping Error queue worker");
        stop_error_worker(state);
    }
}

}  // namespace tarvio::app
