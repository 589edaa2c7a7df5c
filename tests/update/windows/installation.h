// What the Windows installer and update tests share: the one per-user
// installation of the Wine prefix, the stand-in program's record of its runs,
// the signed packages (make-signed-packages) and the updater's configuration
// around them.
//
// The tests share that installation: CTest runs them one at a time
// (RESOURCE_LOCK), and each begins from no installation.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "update/updater.h"

namespace tarvio::update::test {

inline constexpr const wchar_t* kUninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\com.tarvio.cloud.print";
inline constexpr auto kDeadline = std::chrono::seconds(60);

std::filesystem::path local_app_data();
std::filesystem::path roaming_app_data();
std::filesystem::path install_dir();
std::filesystem::path program();   // the installed program
std::filesystem::path shortcut();  // its Start menu entry

std::string read_file(const std::filesystem::path& path);
std::vector<std::uint8_t> bytes_of(const std::filesystem::path& path);
// A file that make-signed-packages wrote: a package, its "<name>.sig", "pubkey".
std::filesystem::path fixture(const std::string& name);
std::wstring wide(const std::string& text);

// Runs `file` with `parameters` and waits for it; its exit code.
unsigned long run(const std::filesystem::path& file, const std::string& parameters);

template <class Condition>
bool wait_until(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // What a user's machine looks like before the first install; false if the
    // installed folder could not be removed.
    static bool remove_installation();
    // The lines the stand-in wrote, once there are `count` (or the deadline passed).
    std::vector<std::string> wait_for_runs(std::size_t count);
    // Installs the stand-in of version 1.0.8, silently.
    void install_old();

    std::filesystem::path work;  // this test's own folder
    std::filesystem::path record;
};

// The updater's side: the running program is the installed 1.0.8, its
// arguments "--minimized" and "two words", its key the packages' key; ending
// the process is recorded instead.
class InstalledUpdaterTest : public InstallerTest {
protected:
    void SetUp() override;

    // After an update to the signed 1.0.10 installer: the jobs in hand were
    // finished and the process was to end with 0, the version is recorded; the
    // installer, started as the shell's "open" with /P /R /UPDATE /ARGS,
    // replaced the program, started it again with our arguments and ended.
    void expect_handed_over_to_1_0_10();
    bool nothing_downloaded() const;

    UpdaterConfig config;
    int before_restart = 0;
    int restart_failed = 0;
    std::vector<int> ended_with;
};

}  // namespace tarvio::update::test
