// The XDG base directories beyond the three folders of desktop/paths.h: the
// settings folder (start at login) and the runtime folder (the single-instance
// socket).
#pragma once

#include <filesystem>
#include <optional>

#include "desktop/paths.h"

namespace tarvio::desktop {

// $XDG_CONFIG_HOME, else $HOME/.config.
Expected<std::filesystem::path> config_home(const Env& env);
// $XDG_RUNTIME_DIR when it is set to an absolute path.
std::optional<std::filesystem::path> runtime_dir(const Env& env);

}  // namespace tarvio::desktop
