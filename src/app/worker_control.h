// Starting and stopping the three workers. A start sets the worker's running flag
// and spawns its task unless the flag was set already; a stop raises the current
// task's stop flag and clears the running flag. Tasks are never aborted: each
// looks at its own stop flag at fixed points and ends there. A task that a start
// spawns while a stopped task of the same worker has not yet ended waits, before
// its first round, until that one has: the two never work at once. None of these
// commands waits for a task; only start_cloud_now waits, for the store's lock.
//
//   WorkerEnv env{runtime, clock, spooler, events, origin, get_roots, uniform_random()};
//   start_cloud_now(state, env);   // also starts the retry workers that do not run
//   stop_cloud_now(state);         // also stops the retry workers that run
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "cloud/cloud_client.h"
#include "common/clock.h"
#include "common/events.h"
#include "common/task.h"
#include "printing/spooler.h"
#include "workers/cloud_worker.h"

namespace tarvio::app {

// The roots that the cloud's certificate must chain to, asked for by each cloud
// worker task as it begins. The compiled-in ones are built on first use (OpenSSL
// opened, the bundle parsed): that stays off the main thread and out of the start.
using RootsSource = std::function<std::shared_ptr<const net::RootStore>()>;

// What the worker tasks are run with. The referenced objects must outlive every
// task (in the product they live as long as the process).
struct WorkerEnv {
    Runtime& runtime;
    Clock& clock;
    printing::Spooler& spooler;
    EventSink& events;         // the application handle: "auth-error" reaches the page through it
    std::string cloud_origin;  // "https://host[:port]"
    RootsSource cloud_roots;
    RandomSource random;  // uniform 0..n, for the cloud worker's back-off
};

void spawn_dlq_worker(AppState& state, const WorkerEnv& env);
void spawn_error_worker(AppState& state, const WorkerEnv& env);
void stop_dlq_worker(AppState& state);
void stop_error_worker(AppState& state);

void start_cloud_now(AppState& state, const WorkerEnv& env);
void stop_cloud_now(AppState& state);

}  // namespace tarvio::app
