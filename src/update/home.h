// This platform's part of an update, one home per platform beside this header
// (posix/home.cpp, windows/home.cpp): the system named in the target key, what a
// verified package must be, and how it takes the running program's place. The
// rest (manifest, download, signature, the signed version and target, one
// version never twice in a row) is the same everywhere and lives above.
//
// POSIX: the package is the program itself; it replaces the executable, and the
// program is restarted from it (install.h, restart.h).
// Windows: the package is an installer (an executable, a Windows Installer
// package, or either taken out of a zip archive); it is written to a file of its
// own and started through the shell, and this process ends with exit code 0 so
// that the installer can replace the program's files and start it again.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/semver.h"

namespace tarvio::update {

struct UpdaterConfig;

namespace home {

// The system part of this platform's target key: "linux" or "windows".
std::string_view target_system();

enum class Installed {
    Replaced,    // the new program is in place; restart() starts it
    HandedOver,  // an installer runs in our place (and the process has ended,
                 // unless a test's end_process came back)
};

// Installs a package whose signature, version and target were verified.
// `package_name` is the last segment of its address ("tarvio-printer-setup.exe"),
// which names its kind where the platform has several. Nothing is written
// before the package is known to be of a kind that this platform runs.
Expected<Installed> install(const UpdaterConfig& config, const Version& version,
                            std::string_view package_name, std::span<const std::uint8_t> package);

// Starts the installed program in place of this process (after Replaced).
// Returns only if that failed (or when a test's exec stands in).
Expected<void> restart(const UpdaterConfig& config);

// The version that the last update installed, if one was recorded.
std::optional<std::string> last_installed_version(const UpdaterConfig& config);

}  // namespace home
}  // namespace tarvio::update
