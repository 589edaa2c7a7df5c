// Per-user folders on POSIX desktops: the XDG base directories. Relative values
// are ignored, as the base-directory rules say.
#include "desktop/posix/paths.h"

#include "common/files.h"

namespace tarvio::desktop {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> absolute_var(const Env& env, const char* name) {
    auto value = env(name);
    if (value && !value->empty() && (*value)[0] == '/') {
        return fs::path(*value);
    }
    return std::nullopt;
}

Expected<fs::path> base_dir(const Env& env, const char* variable, const char* home_relative) {
    if (auto dir = absolute_var(env, variable)) {
        return *dir;
    }
    if (auto home = absolute_var(env, "HOME")) {
        return *home / home_relative;
    }
    return Error(std::string("neither ") + variable + " nor HOME is an absolute path");
}

}  // namespace

// $XDG_DATA_HOME/{id}, else $HOME/.local/share/{id}.
Expected<fs::path> data_dir(const Env& env, std::string_view identifier) {
    return TRY(base_dir(env, "XDG_DATA_HOME", ".local/share")) / identifier;
}

// $XDG_STATE_HOME/{id}/logs, else $HOME/.local/state/{id}/logs.
Expected<fs::path> log_dir(const Env& env, std::string_view identifier) {
    return TRY(base_dir(env, "XDG_STATE_HOME", ".local/state")) / identifier / "logs";
}

// $XDG_CACHE_HOME/{id}, else $HOME/.cache/{id}.
Expected<fs::path> cache_dir(const Env& env, std::string_view identifier) {
    return TRY(base_dir(env, "XDG_CACHE_HOME", ".cache")) / identifier;
}

Expected<fs::path> config_home(const Env& env) {
    return base_dir(env, "XDG_CONFIG_HOME", ".config");
}

std::optional<fs::path> runtime_dir(const Env& env) {
    return absolute_var(env, "XDG_RUNTIME_DIR");
}

// Each folder made here is 0700 whatever the umask, and an existing `dir` that is
// open to group or others is closed to them.
Expected<void> create_private_dir(const fs::path& dir) {
    TRY(files::create_dirs(dir, 0700));
    files::drop_group_and_other_access(dir);
    return {};
}

}  // namespace tarvio::desktop
