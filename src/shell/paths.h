// Per-user folders on this platform (XDG base directories), named by the
// application identifier. The environment is passed in so that tests can give
// their own.
//
//   auto dir = data_dir(process_env(), "com.tarvio.cloud.print");
//   // $XDG_DATA_HOME/com.tarvio.cloud.print, or ~/.local/share/com.tarvio.cloud.print
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvio::shell {

// Reads one environment variable; nullopt when it is not set.
using Env = std::function<std::optional<std::string>(const char* name)>;
Env process_env();

// $XDG_DATA_HOME/{id}, else $HOME/.local/share/{id}. Relative values are ignored,
// as the base-directory rules say; neither absolute is an error.
Expected<std::filesystem::path> data_dir(const Env& env, std::string_view identifier);
// $XDG_STATE_HOME/{id}/logs, else $HOME/.local/state/{id}/logs.
Expected<std::filesystem::path> log_dir(const Env& env, std::string_view identifier);
// $XDG_CONFIG_HOME, else $HOME/.config.
Expected<std::filesystem::path> config_home(const Env& env);
// $XDG_CACHE_HOME/{id}, else $HOME/.cache/{id}.
Expected<std::filesystem::path> cache_dir(const Env& env, std::string_view identifier);
// $XDG_RUNTIME_DIR when it is set to an absolute path.
std::optional<std::filesystem::path> runtime_dir(const Env& env);

// A private folder: `dir` is created with its missing parents, each 0700 whatever
// the umask, and an existing `dir` that is open to group or others is closed to
// them. Gives the error of the first step that failed.
Expected<void> create_private_dir(const std::filesystem::path& dir);

}  // namespace tarvio::shell
