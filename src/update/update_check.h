// The once-per-start update check. The shell spawns it as a task of its own
// (no worker label) and never waits for it; it shares nothing with the store.
//
//   runtime.spawn([config = update::product_updater_config(origin, roots, argv)] {
//       update::run_update_check(config);
//   });
#pragma once

#include "update/updater.h"

namespace tarvio::update {

// Logs its progress with the application's target; every failure ends in one line
// "updater failed: …". On an installed update it restarts the program through
// config.exec, or on Windows ends the process once the installer runs, and does
// not come back, unless a test's exec or end_process does.
void run_update_check(const UpdaterConfig& config);

}  // namespace tarvio::update
