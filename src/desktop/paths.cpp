/*
 * Gives the Env that reads the real process environment through std::getenv, copying each value it
 * finds into a string.
 */
#include "desktop/paths.h"

#include <cstdlib>

namespace tarvio::desktop {

Env process_env() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
}

}  // namespace tarvio::desktop
