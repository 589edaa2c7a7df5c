// The XDG autostart entry: $XDG_CONFIG_HOME/autostart/{identifier}.desktop, whose
// Exec line runs the program's own executable.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/autostart.h"

namespace tarvio::desktop {

// One argument of an Exec line, quoted as the desktop-entry rules ask (always in
// double quotes, with ", `, $ and \ escaped, % doubled) and then escaped as a
// string value (\ doubled, control characters as \n, \t, \r).
std::string desktop_exec_argument(std::string_view argument);

// The whole entry text.
std::string autostart_entry(std::string_view name, std::string_view executable);

// Where the entry lives.
Expected<std::filesystem::path> autostart_entry_path(const Env& env, const AutostartEntry& entry);

}  // namespace tarvio::desktop
