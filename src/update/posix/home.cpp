// POSIX home of the update: the package is the program itself. It must be an
// ELF executable for this machine (executable.h); it replaces the executable with
// the previous one kept (install.h), and restart() execs it watched (restart.h).
#include "update/home.h"

#include "update/executable.h"
#include "update/install.h"
#include "update/restart.h"
#include "update/updater.h"
#include "update/version_record.h"

namespace tarvio::update::home {

std::string_view target_system() {
    return "linux";
}

Expected<Installed> install(const UpdaterConfig& config, const Version& version,
                            std::string_view /*package_name*/,
                            std::span<const std::uint8_t> package) {
    TRY(check_native_executable(package));
    TRY(keep_previous_executable(config.executable));
    if (auto installed = install_executable(config.executable, package); !installed) {
        discard_previous_executable(config.executable);
        return std::move(installed).error();
    }
    if (auto recorded = record_installed_version(config.executable, version.to_string());
        !recorded) {
        Error failed = std::move(recorded).error();
        if (auto restored = restore_previous_executable(config.executable); !restored) {
            failed.context("the new executable stays, as the previous one could not be put back: " +
                           restored.error().display());
        }
        return failed;
    }
    return Installed::Replaced;
}

Expected<void> restart(const UpdaterConfig& config) {
    return start_installed(config.executable, config.arguments,
                           config.exec ? config.exec : ExecFunction(exec_program),
                           config.start_timeout);
}

std::optional<std::string> last_installed_version(const UpdaterConfig& config) {
    return installed_version(config.executable);
}

}  // namespace tarvio::update::home
