// Per-user folders, named by the application identifier: where the data (agent.db,
// the window state), the log and the web view's cache live. Each platform names
// them its own way (XDG base directories, the known folders); the environment is
// passed in so that tests can give their own where the platform reads it.
//
//   auto dir = data_dir(process_env(), "com.tarvio.cloud.print");
//   TRY(create_private_dir(*dir));
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvio::desktop {

// Reads one environment variable; nullopt when it is not set.
using Env = std::function<std::optional<std::string>(const char* name)>;
Env process_env();

// The folder of agent.db and the window state.
Expected<std::filesystem::path> data_dir(const Env& env, std::string_view identifier);
// The folder of the log file.
Expected<std::filesystem::path> log_dir(const Env& env, std::string_view identifier);
// The folder of what can be made again (the web view's cache).
Expected<std::filesystem::path> cache_dir(const Env& env, std::string_view identifier);

// A folder for this user alone: `dir` is created with its missing parents and
// closed to other users where the platform leaves that to the program. Gives the
// error of the first step that failed.
Expected<void> create_private_dir(const std::filesystem::path& dir);

}  // namespace tarvio::desktop
