// The per-user installer and the updater's Windows path, run for real under
// Wine: our NSIS installer (built twice, around a stand-in program of version
// 1.0.8 and one of 1.0.10) installs into the user's programs folder, updates an
// installed copy and starts it again with the given arguments, and uninstalls;
// the updater verifies a signed package and starts the installer in its place.
// The stand-in writes "<version>|<arguments>" to the file that
// TARVIO_STAND_IN_RECORD names each time it runs (installation.h).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "installation.h"
#include "update/installer_start.h"
#include "update/release.h"
#include "update/version_record.h"

namespace tarvio::update {
namespace {

namespace fs = std::filesystem;
using namespace test;

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::optional<std::wstring> registry_text(const wchar_t* key, const wchar_t* name) {
    wchar_t value[1024];
    DWORD size = sizeof value;
    if (::RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, value, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::wstring(value);
}

bool registry_key_exists(const wchar_t* key) {
    HKEY handle = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &handle) != ERROR_SUCCESS) {
        return false;
    }
    ::RegCloseKey(handle);
    return true;
}

TEST_F(InstallerTest, AFreshPassiveInstallIsPerUserWithAStartMenuEntryAndAnUninstaller) {
    ASSERT_EQ(run(fs::path(OLD_SETUP), "/P"), 0u);
    EXPECT_EQ(read_file(program()), read_file(OLD_PROGRAM));
    EXPECT_TRUE(fs::exists(install_dir() / L"uninstall.exe"));
    EXPECT_TRUE(fs::exists(shortcut()));
    EXPECT_EQ(registry_text(kUninstallKey, L"DisplayVersion"), L"1.0.8");
    EXPECT_EQ(registry_text(kUninstallKey, L"InstallLocation"), install_dir().wstring());
    // Started only when asked (/R).
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(InstallerTest, AnUpdateReplacesTheProgramAndStartsItWithTheArguments) {
    install_old();
    // NSIS itself takes a last word /D=<folder> (and drops it): an update stays in
    // the installed folder all the same.
    ASSERT_EQ(run(fs::path(NEW_SETUP),
                  "/P /R /UPDATE /ARGS --minimized \"two words\" "
                  "\"C:\\my dir\\\\\" /D=C:\\elsewhere"),
              0u);
    EXPECT_FALSE(fs::exists(L"C:\\elsewhere"));
    EXPECT_EQ(read_file(program()), read_file(NEW_PROGRAM));
    EXPECT_EQ(registry_text(kUninstallKey, L"DisplayVersion"), L"1.0.10");
    const auto runs = wait_for_runs(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], "1.0.10|--minimized|two words|C:\\my dir\\");
}

struct Process {
    explicit Process(const fs::path& file, const std::string& parameters) {
        std::wstring line = L"\"" + file.wstring() + L"\" " + wide(parameters);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        started = ::CreateProcessW(file.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &startup, &info);
    }
    ~Process() {
        if (started) {
            ::WaitForSingleObject(info.hProcess, 60000);
            ::CloseHandle(info.hThread);
            ::CloseHandle(info.hProcess);
        }
    }
    DWORD wait() const {
        DWORD code = 255;
        ::WaitForSingleObject(info.hProcess, 60000);
        ::GetExitCodeProcess(info.hProcess, &code);
        return code;
    }
    // Whether one of its windows shows `text` (the progress page's status line).
    bool shows(const std::wstring& text) const {
        struct Search {
            DWORD pid;
            const std::wstring* text;
            bool found;
        } search{info.dwProcessId, &text, false};
        ::EnumWindows(
            [](HWND window, LPARAM data) -> BOOL {
                auto* s = reinterpret_cast<Search*>(data);
                DWORD pid = 0;
                ::GetWindowThreadProcessId(window, &pid);
                if (pid == s->pid) {
                    ::EnumChildWindows(
                        window,
                        [](HWND child, LPARAM inner) -> BOOL {
                            auto* t = reinterpret_cast<Search*>(inner);
                            wchar_t shown[256] = L"";
                            ::GetWindowTextW(child, shown, 256);
                            t->found = t->found || *t->text == shown;
                            return TRUE;
                        },
                        data);
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

    BOOL started = FALSE;
    PROCESS_INFORMATION info{};
};

// The updater's program ends only after it has started the installer: the
// installer waits for it instead of failing on the file in use.
TEST_F(InstallerTest, AnUpdateWaitsForTheRunningProgramToEnd) {
    install_old();
    HANDLE hold = ::CreateEventW(nullptr, TRUE, FALSE, L"tarvio-installer-test-hold");
    ASSERT_NE(hold, nullptr);
    ::SetEnvironmentVariableW(L"TARVIO_STAND_IN_HOLD", L"tarvio-installer-test-hold");
    Process running(program(), "--old");
    ::SetEnvironmentVariableW(L"TARVIO_STAND_IN_HOLD", nullptr);
    ASSERT_TRUE(running.started);
    Process installer(fs::path(NEW_SETUP), "/P /R /UPDATE /ARGS --new");
    ASSERT_TRUE(installer.started);
    // It found the program's file in use and waits.
    EXPECT_TRUE(
        wait_until([&] { return installer.shows(L"Waiting for Tarvio Printer to close..."); }));
    EXPECT_EQ(read_file(program()), read_file(OLD_PROGRAM));
    ::SetEvent(hold);
    EXPECT_EQ(installer.wait(), 0u);
    ::CloseHandle(hold);
    EXPECT_EQ(read_file(program()), read_file(NEW_PROGRAM));
    const auto runs = wait_for_runs(2);
    EXPECT_EQ(runs, (std::vector<std::string>{"1.0.8|--old", "1.0.10|--new"}));
}

TEST_F(InstallerTest, UninstallLeavesNoProgramFilesAndKeepsTheUsersDataAndLog) {
    install_old();
    const fs::path data = roaming_app_data() / L"com.tarvio.cloud.print";
    const fs::path logs = local_app_data() / L"com.tarvio.cloud.print" / L"logs";
    fs::create_directories(data);
    fs::create_directories(logs);
    std::ofstream(data / L"agent.db") << "store";
    std::ofstream(logs / L"Tarvio Printer.log") << "log";
    // What start at login wrote, and an update's version record.
    HKEY run_key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_WRITE, nullptr,
                                &run_key, nullptr),
              ERROR_SUCCESS);
    const std::wstring entry = program().wstring() + L" ";
    ::RegSetValueExW(run_key, L"Tarvio Printer", 0, REG_SZ,
                     reinterpret_cast<const BYTE*>(entry.c_str()),
                     static_cast<DWORD>((entry.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(run_key);
    ASSERT_TRUE(record_installed_version(program(), "1.0.8"));

    // The uninstaller copies itself away and runs from there: wait for all of its
    // work, whose order is its own, before looking at any of it.
    ASSERT_EQ(run(install_dir() / L"uninstall.exe", "/S"), 0u);
    EXPECT_TRUE(wait_until([] {
        return !fs::exists(install_dir()) && !fs::exists(shortcut()) &&
               !registry_key_exists(kUninstallKey) && !registry_text(kRunKey, L"Tarvio Printer");
    })) << "left: "
        << (fs::exists(program()) ? "the program" : "other files or values");
    EXPECT_FALSE(fs::exists(shortcut()));
    EXPECT_FALSE(registry_key_exists(kUninstallKey));
    EXPECT_FALSE(registry_text(kRunKey, L"Tarvio Printer"));
    EXPECT_EQ(read_file(data / L"agent.db"), "store");
    EXPECT_EQ(read_file(logs / L"Tarvio Printer.log"), "log");
    fs::remove_all(data);
    fs::remove_all(logs.parent_path());
}

#ifdef PRODUCT_SETUP
// The product's own installer: the program and, when the build had the WebView2
// SDK, its loader beside it; the uninstaller takes both away.
TEST_F(InstallerTest, TheProductInstallerInstallsTheProgramAndItsLoader) {
    ASSERT_EQ(run(fs::path(PRODUCT_SETUP), "/S"), 0u);
    EXPECT_EQ(read_file(program()), read_file(PRODUCT_PROGRAM));
    EXPECT_EQ(registry_text(kUninstallKey, L"DisplayVersion"), wide(PRODUCT_VERSION));
#ifdef PRODUCT_LOADER
    EXPECT_EQ(read_file(install_dir() / L"WebView2Loader.dll"), read_file(PRODUCT_LOADER));
#endif
    ASSERT_EQ(run(install_dir() / L"uninstall.exe", "/S"), 0u);
    EXPECT_TRUE(wait_until([] { return !fs::exists(install_dir()); }));
}
#endif

// The updater's side: a signed package as the manifest names it.
class WindowsUpdateTest : public InstalledUpdaterTest {
protected:
    Expected<home::Installed> offer(const std::string& file, const std::string& url_name,
                                    const char* version = "1.0.10") {
        package = bytes_of(fixture(file));
        const Package from{.url = "https://cloud.example/tarvio-download/" + url_name,
                           .signature = read_file(fixture(file + ".sig"))};
        return install_release(config, *parse_version(version), *parse_version("1.0.8"), from,
                               package);
    }

    std::vector<std::uint8_t> package;
};

TEST_F(WindowsUpdateTest, TheSignedInstallerRunsInOurPlaceWithTheUpdatersArguments) {
    for (const auto& [file, url_name] : {std::pair{"new.exe", "tarvio-printer-1.0.10-setup.exe"},
                                         std::pair{"new.zip", "tarvio-printer-1.0.10-setup.zip"}}) {
        SCOPED_TRACE(file);
        install_old();
        fs::remove(record);
        before_restart = 0;
        ended_with.clear();

        auto installed = offer(file, url_name);
        ASSERT_TRUE(installed) << installed.error().display();
        EXPECT_EQ(*installed, home::Installed::HandedOver);
        expect_handed_over_to_1_0_10();
        ASSERT_TRUE(remove_installation());
    }
}

TEST_F(WindowsUpdateTest, TheSameVersionIsNotInstalledTwiceInARow) {
    install_old();
    ASSERT_TRUE(record_installed_version(program(), "1.0.10"));
    auto again = offer("new.exe", "tarvio-printer-1.0.10-setup.exe");
    ASSERT_FALSE(again);
    EXPECT_EQ(debug_form(again.error()).substr(0, 17), "AlreadyInstalled(");
    EXPECT_TRUE(nothing_downloaded());
    EXPECT_EQ(before_restart, 0);
    EXPECT_TRUE(ended_with.empty());
}

TEST_F(WindowsUpdateTest, ReplayedMistypedOrForeignPackagesAreRefusedBeforeAnythingIsWritten) {
    install_old();
    const struct {
        const char* file;
        const char* url_name;
        const char* error;
    } cases[] = {
        {"replayed.exe", "tarvio-printer-1.0.10-setup.exe",
         "Signature(the signed trusted comment is not \"tarvio-printer 1.0.10 windows-x86_64\")"},
        {"linux.exe", "tarvio-printer-1.0.10-setup.exe",
         "Signature(the signed trusted comment is not \"tarvio-printer 1.0.10 windows-x86_64\")"},
        {"text.exe", "tarvio-printer-1.0.10-setup.exe",
         "Install(the package is not a Windows program: it does not begin with \"MZ\")"},
        {"program.msi", "tarvio-printer-1.0.10.msi",
         "Install(the package is not a Windows Installer package: it is not a compound file)"},
        {"new.exe", "tarvio-printer-1.0.10.tar.gz",
         "Install(the package is not a Windows installer: its name "
         "\"tarvio-printer-1.0.10.tar.gz\" ends in none of .exe, .msi and .zip)"},
    };
    for (const auto& c : cases) {
        auto refused = offer(c.file, c.url_name);
        ASSERT_FALSE(refused) << c.file;
        EXPECT_EQ(debug_form(refused.error()), c.error) << c.file;
    }
    EXPECT_TRUE(nothing_downloaded());
    EXPECT_EQ(before_restart, 0);
    EXPECT_TRUE(ended_with.empty());
    EXPECT_FALSE(installed_version(program()));
    EXPECT_EQ(read_file(program()), read_file(OLD_PROGRAM));
}

// msiexec.exe is found in SYSTEMROOT's System32 and nowhere else: a stand-in
// there shows the command line that a Windows Installer package gets.
TEST_F(WindowsUpdateTest, AWindowsInstallerPackageGoesToMsiexecOfSystemRoot) {
    install_old();
    const fs::path root = work / L"Windows";
    fs::create_directories(root / L"System32");
    fs::copy_file(OLD_PROGRAM, root / L"System32" / L"msiexec.exe");
    wchar_t saved[MAX_PATH] = L"";
    ::GetEnvironmentVariableW(L"SYSTEMROOT", saved, MAX_PATH);
    ::SetEnvironmentVariableW(L"SYSTEMROOT", root.c_str());
    auto installed = offer("fake.msi", "Tarvio%20Printer%201.0.10.msi");
    ::SetEnvironmentVariableW(L"SYSTEMROOT", saved);
    ASSERT_TRUE(installed) << installed.error().display();
    const auto runs = wait_for_runs(1);
    ASSERT_EQ(runs.size(), 1u);
    const std::string written =
        (config.download_dir / L"tarvio-update-Tarvio_Printer_1.0.10.msi").string();
    EXPECT_EQ(runs[0].substr(0, runs[0].find("|LAUNCHAPPARGS=")),
              "1.0.8|/i|" + written + "|/passive|/promptrestart|AUTOLAUNCHAPP=True");
    EXPECT_EQ(read_file(written), read_file(fixture("fake.msi")));
}

TEST_F(WindowsUpdateTest, AnInstallerThatCannotStartLeavesTheProgramRunningAndMayBeTriedAgain) {
    install_old();
    const fs::path root = work / L"NoWindows";  // no System32\msiexec.exe in it
    wchar_t saved[MAX_PATH] = L"";
    ::GetEnvironmentVariableW(L"SYSTEMROOT", saved, MAX_PATH);
    ::SetEnvironmentVariableW(L"SYSTEMROOT", root.c_str());
    auto installed = offer("fake.msi", "tarvio-printer-1.0.10.msi");
    ::SetEnvironmentVariableW(L"SYSTEMROOT", saved);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().display().find("msiexec.exe"), std::string::npos)
        << installed.error().display();
    // The jobs were finished for nothing: work goes on.
    EXPECT_EQ(before_restart, 1);
    EXPECT_EQ(restart_failed, 1);
    EXPECT_TRUE(ended_with.empty());
    EXPECT_FALSE(installed_version(program()));
}

// The command lines the installer and msiexec get are split back by the run
// time as they were meant.
TEST(WindowsCommandLineUnderWine, CommandLineToArgvWGivesTheArgumentsBack) {
    const std::vector<std::string> arguments = {
        "plain", "", "two words", "say \"hi\"", "C:\\my dir\\", "a\\\\\"b", "tab\there", "x\\"};
    const std::wstring line = L"program.exe " + wide(windows_command_line(arguments));
    int count = 0;
    wchar_t** split = ::CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(split, nullptr);
    std::vector<std::wstring> back(split + 1, split + count);
    ::LocalFree(split);
    std::vector<std::wstring> expected;
    for (const auto& a : arguments) {
        expected.push_back(wide(a));
    }
    EXPECT_EQ(back, expected);
}

}  // namespace
}  // namespace tarvio::update
