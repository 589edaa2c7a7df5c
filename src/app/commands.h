// The program's own commands, as the page calls them through the bridge: a name,
// a JSON argument object and one answer. invoke_handler matches the eleven names
// exactly, runs each command as its own task and returns at once; any other name
// is left to the shell, which answers "Command {name} not found".
//
//   bool taken = invoke_handler("save_settings", {{"key", "uuid"}, {"value", v}},
//                               [](bool ok, nlohmann::json value) { ... }, state, env);
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "app/answer.h"
#include "app/app_state.h"
#include "app/worker_control.h"
#include "common/error.h"

namespace tarvio::app {

// False for a name that is not one of the eleven; nothing runs then. `state` and
// `env` must outlive the spawned task (they live as long as the process).
bool invoke_handler(const std::string& name, nlohmann::json args, Answer answer, AppState& state,
                    const WorkerEnv& env);

// The command bodies. Store failures answer the error's outermost text.
Expected<nlohmann::json> get_settings(AppState& state);
Expected<void> save_settings(AppState& state, const std::string& key, const std::string& value);
Expected<nlohmann::json> get_dlq_stats(AppState& state);
Expected<nlohmann::json> get_error_stats(AppState& state);

}  // namespace tarvio::app
