/*
 * Finds the per-user installation under the user's known folders, reads files and runs processes
 * to completion, and sets up and tears down the shared installation around each test. SetUp first
 * removes any earlier installation, then makes this process's work folder and points
 * TARVIO_STAND_IN_RECORD at its record file, which wait_for_runs later polls; TearDown removes
 * both again. InstalledUpdaterTest builds on that SetUp and aims the updater's configuration at
 * the installed program, counting its callbacks instead of ending the process.
 */
#include "installation.h"

#include <windows.h>

#include <shlobj.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "update/version_record.h"

namespace tarvio::update::test {

namespace fs = std::filesystem;

namespace {

// Gives an empty path when the folder cannot be resolved; the returned buffer is freed on both
// paths.
fs::path known_folder(REFKNOWNFOLDERID id) {
    wchar_t* path = nullptr;
    fs::path out;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &path))) {
        out = path;
    }
    ::CoTaskMemFree(path);
    return out;
}

}  // namespace

fs::path local_app_data() {
    return known_folder(FOLDERID_LocalAppData);
}

fs::path roaming_app_data() {
    return known_folder(FOLDERID_RoamingAppData);
}

fs::path install_dir() {
    return local_app_data() / L"Programs" / L"Tarvio Printer";
}

fs::path program() {
    return install_dir() / L"tarvio-printer.exe";
}

fs::path shortcut() {
    return known_folder(FOLDERID_Programs) / L"Tarvio Printer.lnk";
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes; a missing file gives an empty string, since the failed stream
    // yields an empty iterator range.
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::uint8_t> bytes_of(const fs::path& path) {
    const std::string text = read_file(path);
    return {text.begin(), text.end()};
}

fs::path fixture(const std::string& name) {
    return fs::path(TARVIO_UPDATE_FIXTURES) / name;
}

std::wstring wide(const std::string& text) {
    // Passing the text through u8string makes the path treat it as UTF-8, so wstring converts it
    // to UTF-16.
    return fs::path(std::u8string(text.begin(), text.end())).wstring();
}

unsigned long run(const fs::path& file, const std::string& parameters) {
    // Only the program path is quoted here; the parameters are appended as they are, so callers
    // quote words with spaces themselves.
    std::wstring line = L"\"" + file.wstring() + L"\" " + wide(parameters);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(file.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process)) {
        ADD_FAILURE() << "cannot start " << file.string() << ": " << ::GetLastError();
        // After recording a test failure, returns 255, the same value the exit code starts from
        // below.
        return 255;
    }
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 255;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return code;
}

void InstallerTest::SetUp() {
    // Every test must begin from no installation; the assertion stops the test if the folder stays
    // locked past the deadline.
    ASSERT_TRUE(remove_installation()) << "a program of the installation does not end";
    work = fs::temp_directory_path() /
           (L"tarvio-installer-test-" + std::to_wstring(::GetCurrentProcessId()));
    // Emptied first, so files left by an earlier run that had the same process id do not leak into
    // this test.
    fs::remove_all(work);
    fs::create_directories(work / L"download");
    record = work / L"record.txt";
    ::SetEnvironmentVariableW(L"TARVIO_STAND_IN_RECORD", record.c_str());
}

void InstallerTest::TearDown() {
    remove_installation();
    std::error_code ignored;
    fs::remove_all(work, ignored);
}

bool InstallerTest::remove_installation() {
    std::error_code ignored;
    fs::remove(shortcut(), ignored);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kUninstallKey);
    // The stand-in that an update started may still be ending, its file in use.
    return wait_until([] {
        std::error_code busy;
        fs::remove_all(install_dir(), busy);
        // Counts as done only when removal raised no error and the folder is gone; otherwise
        // wait_until retries until kDeadline.
        return !busy && !fs::exists(install_dir());
    });
}

std::vector<std::string> InstallerTest::wait_for_runs(std::size_t count) {
    std::vector<std::string> lines;
    wait_until([&] {
        // Rereads the record from the start on each poll, so after the deadline the result may
        // hold fewer than count lines.
        lines.clear();
        std::istringstream in(read_file(record));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines.size() >= count;
    });
    return lines;
}

void InstallerTest::install_old() {
    ASSERT_EQ(run(fs::path(OLD_SETUP), "/S"), 0u);
    ASSERT_EQ(read_file(program()), read_file(OLD_PROGRAM));
}

void InstalledUpdaterTest::SetUp() {
    InstallerTest::SetUp();
    config.pubkey = read_file(fixture("pubkey"));
    config.current_version = "1.0.8";
    config.executable = program();
    config.arguments = {program().string(), "--minimized", "two words"};
    config.download_dir = work / L"download";
    config.before_restart = [this] { ++before_restart; };
    config.restart_failed = [this] { ++restart_failed; };
    // Records the exit code instead of ending the test process, so the test can check it.
    config.end_process = [this](int code) { ended_with.push_back(code); };
}

void InstalledUpdaterTest::expect_handed_over_to_1_0_10() {
    EXPECT_EQ(before_restart, 1);
    EXPECT_EQ(restart_failed, 0);
    EXPECT_EQ(ended_with, std::vector<int>{0});
    EXPECT_EQ(installed_version(program()), "1.0.10");
    const auto runs = wait_for_runs(1);
    EXPECT_EQ(runs, std::vector<std::string>{"1.0.10|--minimized|two words"});
    EXPECT_EQ(read_file(program()), read_file(NEW_PROGRAM));
    // The installer ends right after it has started the program; its file goes
    // with the next update.
    EXPECT_TRUE(wait_until([&] {
        std::error_code busy;
        // Removal fails while the installer's file is still in use; once it succeeds, the folder
        // is made again for the next update.
        fs::remove_all(config.download_dir, busy);
        return !busy && !fs::exists(config.download_dir);
    }));
    fs::create_directories(config.download_dir);
}

bool InstalledUpdaterTest::nothing_downloaded() const {
    return fs::is_empty(config.download_dir);
}

}  // namespace tarvio::update::test
