// Start at login on this platform: an XDG autostart entry
// $XDG_CONFIG_HOME/autostart/{identifier}.desktop that runs the program's own
// executable. Enabling twice writes the same entry again.
//
//   Autostart a(config_home, "com.tarvio.cloud.print", "Tarvio Printer", "/opt/t/tarvio-printer");
//   a.enable();   // writes the entry; a.is_enabled() -> true
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvio::shell {

// One argument of an Exec line, quoted as the desktop-entry rules ask (always in
// double quotes, with ", `, $ and \ escaped, % doubled) and then escaped as a
// string value (\ doubled, control characters as \n, \t, \r).
std::string desktop_exec_argument(std::string_view argument);

// The whole entry text.
std::string autostart_entry(std::string_view name, std::string_view executable);

class Autostart {
public:
    Autostart(std::filesystem::path config_home, std::string identifier, std::string name,
              std::filesystem::path executable);

    Expected<void> enable() const;
    Expected<void> disable() const;
    bool is_enabled() const;
    std::filesystem::path entry_path() const;

private:
    std::filesystem::path m_config_home;
    std::string m_identifier;
    std::string m_name;
    std::filesystem::path m_executable;
};

}  // namespace tarvio::shell
