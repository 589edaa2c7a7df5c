// The application's updater: asks the update endpoint for the manifest, and when
// it names a newer version downloads the package, verifies its minisign signature
// against the configured public key and installs it: on POSIX over the running
// executable, then restarting the program; on Windows by starting the installer
// in this process's place (home.h). Everything it needs comes in as values, so
// tests pass their own endpoint, roots, key, version, executable and exec or
// end-of-process function.
//
//   auto updater = TRY(Updater::create(config));
//   auto update = TRY(updater.check());          // nullopt: nothing newer
//   if (update) {
//       auto installed = TRY(updater.download_and_install(*update, on_piece, on_finished));
//       if (installed == home::Installed::Replaced)
//           updater.restart();                    // does not return on success
//   }
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/semver.h"
#include "update/home.h"
#include "update/manifest.h"
#include "update/restart.h"
#include "update/update_source.h"

namespace tarvio::net {
class RootStore;
}

namespace tarvio::update {

// The updater's own log target, apart from the application's.
inline constexpr std::string_view kUpdaterTarget = "tarvio_print::updater";
inline constexpr std::string_view kUpdaterUserAgent = "TarvioPrinter-Updater/1.0";

// What failed, kept as the error's code; debug_form() names it.
enum class UpdaterErrorKind {
    EmptyEndpoints = 1,
    InvalidConfig,
    Request,          // the manifest request could not be made or completed
    Deserialize,      // the body is not a valid manifest
    ReleaseNotFound,  // no endpoint gave a manifest
    TargetNotFound,   // the manifest has no package for our target
    Download,
    Signature,
    Install,
    Restart,
    AlreadyInstalled,  // the last update installed this version, yet an older one runs
};

// The product name that a release's signed trusted comment starts with.
inline constexpr std::string_view kSignedProductName = "tarvio-printer";

// An error of `kind`: a text, or a cause whose chain is kept.
Error updater_error(UpdaterErrorKind kind, std::string text);
Error updater_error(UpdaterErrorKind kind, Error cause);

// The name of the error's kind with its text in parentheses, e.g.
// "Signature(the signature does not match the data)" or "ReleaseNotFound".
std::string debug_form(const Error& error);

// The most of an answer's body that is read: a manifest is a few hundred bytes, a
// package is the executable (a few MiB stripped, ~30 MiB with debug information)
// or its installer; an installer in a zip archive may unpack to as much.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
inline constexpr std::size_t kMaxPackageBytes = 256 * 1024 * 1024;

// The manifest's addresses and the signing key (UpdateSource), and the rest that
// the updater runs with.
struct UpdaterConfig : UpdateSource {
    std::string current_version;  // the running version, e.g. "1.0.9"
    std::string target = std::string(home::target_system());
    std::string arch = "x86_64";
    // Trusted roots for TLS; read-only, so the cloud client may share them.
    std::shared_ptr<const net::RootStore> roots;
    std::filesystem::path executable;    // the file that an update replaces
    std::vector<std::string> arguments;  // the running process's argv, argv[0] first
    // POSIX: replaces the process image; empty for execve() itself (restart.h).
    ExecFunction exec;
    // Run just before the new version takes over (the restart, or the start of
    // the installer), and when that failed and this process goes on; either may
    // be empty.
    std::function<void()> before_restart;
    std::function<void()> restart_failed;
    // How long the started update has to report that it runs (restart.h).
    std::chrono::milliseconds start_timeout = std::chrono::seconds(60);
    // Windows: where the installer is written (empty: the user's temporary
    // folder), and how this process ends once the installer runs; empty ends it
    // with the given code, the log flushed. A test's function comes back.
    std::filesystem::path download_dir;
    std::function<void(int)> end_process;
    std::size_t max_manifest_bytes = kMaxManifestBytes;
    std::size_t max_package_bytes = kMaxPackageBytes;

    // The key of this platform in the manifest's `platforms`: "linux-x86_64",
    // "windows-x86_64".
    std::string target_key() const { return target + "-" + arch; }
};

// What a release's package must be signed with as its trusted comment, e.g.
// "tarvio-printer 1.0.10 linux-x86_64": the signature then vouches for the
// version and the target, and an older signed build cannot pass for a newer one.
std::string signed_release_comment(const Version& version, std::string_view target_key);

// The configuration of this program: the manifest at `origin` +
// "/tarvio-download/latest.json", the program's updater key (build_settings.h),
// its version and its executable.
UpdaterConfig product_updater_config(std::string_view origin,
                                     std::shared_ptr<const net::RootStore> roots,
                                     std::vector<std::string> arguments);

struct Update {
    Version version;
    std::optional<std::string> pub_date;
    std::optional<std::string> notes;
    Package package;
};

class Updater {
public:
    static Expected<Updater> create(UpdaterConfig config);

    // nullopt when the service has nothing newer than the running version.
    Expected<std::optional<Update>> check() const;

    // `on_piece(length, content_length)` for each received piece, `on_finished()`
    // once the body is complete; then verify, then install (release.h). A package
    // that fails verification (its signature and signed version and target, and
    // that it is a program or installer for this machine) is never written
    // anywhere. The version that the last update installed is not downloaded
    // again. On Windows a successful install ends the process.
    Expected<home::Installed> download_and_install(
        const Update& update,
        const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_piece,
        const std::function<void()>& on_finished) const;

    // After Installed::Replaced: starts the installed executable in place of this
    // process, with the same arguments, and puts the previous one back if it does
    // not start (restart.h). Returns only if that failed (or when a test double
    // stands in).
    Expected<void> restart() const;

    const UpdaterConfig& config() const { return m_config; }

private:
    Updater(UpdaterConfig config, Version current)
        : m_config(std::move(config)), m_current(std::move(current)) {}

    UpdaterConfig m_config;
    Version m_current;
};

// Replaces the placeholders in an endpoint address, also in their percent-encoded
// form (%7B%7Btarget%7D%7D).
std::string fill_endpoint(std::string_view url, std::string_view version, std::string_view target,
                          std::string_view arch);

}  // namespace tarvio::update
