// An environment of the test's own for the folder functions.
#pragma once

#include <map>
#include <string>

#include "desktop/paths.h"

namespace tarvio::desktop {

inline Env env_of(std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
}

}  // namespace tarvio::desktop
