/*
 * Resolves per-user XDG folders through an injected Env lookup. Each folder comes from its XDG
 * variable when that value is absolute, else from HOME plus the usual relative path. The
 * identifier is appended where the folder is per-application. create_private_dir makes a folder
 * owner-only.
 */
#include "shell/paths.h"

#include <cstdlib>

#include "common/files.h"

namespace tarvio::shell {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> absolute_var(const Env& env, const char* name) {
    auto value = env(name);
    // Only values starting with / count. An empty or relative value is treated as unset, so
    // XDG_DATA_HOME=data falls back to HOME.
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
    // Example text: neither XDG_CACHE_HOME nor HOME is an absolute path.
    return Error(std::string("neither ") + variable + " nor HOME is an absolute path");
}

}  // namespace

Env process_env() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
}

Expected<fs::path> data_dir(const Env& env, std::string_view identifier) {
    // TRY returns any error early. On success the identifier is appended, as in
    // /home/u/.local/share/com.tarvio.cloud.print.
    return TRY(base_dir(env, "XDG_DATA_HOME", ".local/share")) / identifier;
}

Expected<fs::path> log_dir(const Env& env, std::string_view identifier) {
    return TRY(base_dir(env, "XDG_STATE_HOME", ".local/state")) / identifier / "logs";
}

Expected<fs::path> config_home(const Env& env) {
    return base_dir(env, "XDG_CONFIG_HOME", ".config");
}

Expected<fs::path> cache_dir(const Env& env, std::string_view identifier) {
    return TRY(base_dir(env, "XDG_CACHE_HOME", ".cache")) / identifier;
}

// There is no HOME fallback here: without an absolute XDG_RUNTIME_DIR the answer is nullopt.
std::optional<fs::path> runtime_dir(const Env& env) {
    return absolute_var(env, "XDG_RUNTIME_DIR");
}

Expected<void> create_private_dir(const fs::path& dir) {
    TRY(files::create_dirs(dir, 0700));
    files::drop_group_and_other_access(dir);
    return {};
}

}  // namespace tarvio::shell
