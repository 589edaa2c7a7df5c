// The shell's own commands: "plugin:app|...", "plugin:event|..." and the reading
// commands of "plugin:window|...".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace tarvio::shell {

std::vector<std::unique_ptr<Plugin>> make_core_plugins();

// Reads a string member of a plug-in command's arguments; nullopt when absent or
// not a string.
std::optional<std::string> string_arg(const nlohmann::json& args, const char* key);

}  // namespace tarvio::shell
