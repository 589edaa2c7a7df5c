// Start at login: the program's own executable started when the user logs on.
// Each platform keeps the entry its own way (an XDG autostart file, the registry's
// Run values). Enabling twice writes the same entry again; disabling an entry
// that is not there is no error.
//
//   const AutostartEntry entry{"com.tarvio.cloud.print", "Tarvio Printer", exe};
//   TRY(enable_autostart(process_env(), entry));
//   autostart_enabled(process_env(), entry)  // -> true
#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"
#include "desktop/paths.h"

namespace tarvio::desktop {

struct AutostartEntry {
    std::string identifier;  // the application identifier
    std::string name;        // the product name, which the user sees
    std::filesystem::path executable;
};

Expected<void> enable_autostart(const Env& env, const AutostartEntry& entry);
Expected<void> disable_autostart(const Env& env, const AutostartEntry& entry);
// An error only where the entry's place cannot even be named.
Expected<bool> autostart_enabled(const Env& env, const AutostartEntry& entry);

}  // namespace tarvio::desktop
