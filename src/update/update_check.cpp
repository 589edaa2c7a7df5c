/*
 * Runs one update cycle: it creates the updater, checks for a release, downloads and installs it,
 * then restarts. Every failure is returned up to run_update_check, which logs it as one line.
 */
#include "update/update_check.h"

#include <fmt/format.h>

#include "common/log.h"

namespace tarvio::update {
namespace {

Expected<void> check_download_install(const UpdaterConfig& config) {
    const Updater updater = TRY(Updater::create(config));
    const auto update = TRY(updater.check());
    // No newer release, or an endpoint answered 204: there is nothing to do.
    if (!update) {
        return {};
    }
    std::uint64_t downloaded = 0;
    const auto installed = TRY(updater.download_and_install(
        *update,
        [&](std::size_t length, std::optional<std::uint64_t> total) {
            // A running total across pieces. The total is logged as "Some(n)" when the size is
            // known, otherwise as "None".
            downloaded += length;
            log::info(log::kAppTarget, "downloaded {} from {}", downloaded,
                      total ? fmt::format("Some({})", *total) : std::string("None"));
        },
        [] { log::info(log::kAppTarget, "download finished"); }));
    // An installer runs in this process's place (and this process has ended,
    // unless a test's end_process came back).
    if (installed == home::Installed::HandedOver) {
        return {};
    }
    log::info(log::kAppTarget, "update installed");
    // Both callbacks are optional. restart() returns only when the restart failed, or when a test
    // double stood in for the exec.
    if (config.before_restart) {
        config.before_restart();
    }
    auto restarted = updater.restart();
    if (!restarted && config.restart_failed) {
        config.restart_failed();
    }
    return restarted;
}

}  // namespace

void run_update_check(const UpdaterConfig& config) {
    log::info(log::kAppTarget, "checking for updates...");
    if (auto done = check_download_install(config); !done) {
        log::error(log::kAppTarget, "updater failed: {}", log::excerpt(debug_form(done.error())));
    }
}

}  // namespace tarvio::update
