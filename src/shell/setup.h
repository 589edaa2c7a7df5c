// Start-up of the program's side, run by the shell once the window exists:
// the update check, the data directory, the job store and the program's command
// dispatcher. Fatal failures end the process (exit code 101, message on standard
// error only).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/events.h"
#include "common/task.h"
#include "context/context.h"
#include "desktop/paths.h"
#include "queue/quiet_point.h"
#include "shell/bridge.h"

namespace tarvio::shell {

class Shell;

// The steps of setup_app as a value: "app data dir: ..." or "db open: ..." on
// failure. `start_update_check` spawns the update check and returns at once.
// The workers count their jobs in hand at `quiet` (a point of its own when none
// is given).
Expected<Dispatcher> prepare_app(const context::AppContext& ctx, const desktop::Env& env,
                                 const std::function<void()>& start_update_check, Runtime& runtime,
                                 EventSink& events,
                                 std::shared_ptr<queue::QuietPoint> quiet = nullptr);

// The setup hook: prepare_app, and a fatal exit on its failure.
Dispatcher setup_app(Shell& shell);

// Writes "{text}" to standard error and ends the process with exit code 101.
[[noreturn]] void fatal(const std::string& text);

}  // namespace tarvio::shell
