// The six plug-ins that app_main registers, in this order: log, updater, single
// instance, window state, dialog, start at login.
#pragma once

#include <functional>
#include <memory>

#include "shell/shell.h"

namespace tarvio::shell {

// Standard output and "{product name}.log" in the per-user log directory.
std::unique_ptr<Plugin> make_log_plugin();
// Holds the compiled-in endpoint and key; the update check drives it.
std::unique_ptr<Plugin> make_updater_plugin();
// `on_second_start` runs on the main thread with the hand-over of a second start.
using SecondStart =
    std::function<void(Shell&, const std::vector<std::string>& args, const std::string& cwd)>;
std::unique_ptr<Plugin> make_single_instance_plugin(SecondStart on_second_start);
std::unique_ptr<Plugin> make_window_state_plugin();
std::unique_ptr<Plugin> make_dialog_plugin();
std::unique_ptr<Plugin> make_autostart_plugin();

}  // namespace tarvio::shell
