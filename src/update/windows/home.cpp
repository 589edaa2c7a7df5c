// Windows home of the update: the package is an installer (package.h). It is
// written to a file of its own, the version recorded, the jobs in hand finished
// (before_restart), and the installer started through the shell's "open" action
// with its window shown (installer_start.h); the process then ends with exit
// code 0, so that the installer can replace the program's files and start it
// again. Installing never returns here, unless a test's end_process does.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "common/windows/handle.h"
#include "common/windows/system_error.h"
#include "update/home.h"
#include "update/installer_start.h"
#include "update/package.h"
#include "update/updater.h"
#include "update/version_record.h"

namespace tarvio::update {
namespace {

namespace fs = std::filesystem;

// A version is a short text; a record larger than this is not ours.
constexpr std::size_t kMaxRecordBytes = 256;
constexpr const wchar_t* kDownloadFolder = L"tarvio-printer-update";

using windows::Handle;

Error os_error(const std::string& what, DWORD code = ::GetLastError()) {
    return windows::system_error(code).context(what);
}

std::string utf8_of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

// Letters, digits and a few signs: the name comes from an address or an
// archive, and a colon or a reserved name must not reach the file system.
std::wstring safe_file_name(std::string_view name) {
    std::wstring out;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        out += plain ? static_cast<wchar_t>(c) : L'_';
    }
    return L"tarvio-update-" + out;
}

Expected<void> write_file(const fs::path& path, std::span<const std::uint8_t> bytes,
                          DWORD disposition) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return os_error("creating " + utf8_of(path));
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
        DWORD done = 0;
        if (!::WriteFile(file.get(), bytes.data() + written, chunk, &done, nullptr) || done == 0) {
            return os_error("writing " + utf8_of(path));
        }
        written += done;
    }
    if (!::FlushFileBuffers(file.get())) {
        return os_error("writing " + utf8_of(path));
    }
    return {};
}

// Earlier installers (a finished update's, one that did not start) are not kept;
// one still running keeps its file, and that is no fault.
void clear_folder(const fs::path& folder) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        fs::remove(entry.path(), ignored);
    }
}

Expected<fs::path> write_installer(const UpdaterConfig& config, const Installer& installer) {
    fs::path folder = config.download_dir;
    std::error_code error;
    if (folder.empty()) {
        folder = fs::temp_directory_path(error) / kDownloadFolder;
        if (error) {
            return Error(error.message()).context("finding the temporary folder");
        }
    }
    fs::create_directories(folder, error);
    if (error) {
        return Error(error.message()).context("creating " + utf8_of(folder));
    }
    clear_folder(folder);
    const fs::path file = folder / safe_file_name(installer.name);
    TRY(write_file(file, installer.bytes(), CREATE_ALWAYS));
    return file;
}

std::optional<std::string> environment(const wchar_t* name) {
    const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) {
        return std::nullopt;
    }
    std::wstring value(size, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
    value.resize(length);
    return windows::to_utf8(value);
}

Expected<void> open_with_shell(const InstallerStart& start) {
    const std::wstring program = windows::to_utf16(start.program);
    const std::wstring parameters = windows::to_utf16(start.parameters);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Synchronous: the process ends right after, and the shell must have started
    // the installer by then.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = program.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_SHOW;
    if (!::ShellExecuteExW(&info)) {
        return os_error("starting " + start.program);
    }
    return {};
}

}  // namespace

fs::path installed_version_path(const fs::path& executable) {
    fs::path record = executable;
    record += L".installed-version";
    return record;
}

Expected<void> record_installed_version(const fs::path& executable, std::string_view version) {
    const fs::path path = installed_version_path(executable);
    fs::path fresh = path;
    fresh += L".new";
    std::string text(version);
    text += '\n';
    auto written = write_file(
        fresh, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, CREATE_ALWAYS);
    if (written && !::MoveFileExW(fresh.c_str(), path.c_str(),
                                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        written = os_error("replacing " + utf8_of(path));
    }
    if (!written) {
        ::DeleteFileW(fresh.c_str());
        return with_context(std::move(written), "recording the installed version");
    }
    return {};
}

std::optional<std::string> installed_version(const fs::path& executable) {
    const fs::path path = installed_version_path(executable);
    Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return std::nullopt;
    }
    char buffer[kMaxRecordBytes + 1];
    DWORD size = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &size, nullptr) || size == 0 ||
        size > kMaxRecordBytes || buffer[size - 1] != '\n') {
        return std::nullopt;
    }
    return std::string(buffer, size - 1);
}

namespace home {

std::string_view target_system() {
    return "windows";
}

Expected<Installed> install(const UpdaterConfig& config, const Version& version,
                            std::string_view package_name, std::span<const std::uint8_t> package) {
    const Installer installer =
        TRY(windows_installer(package, package_name, config.max_package_bytes));
    const fs::path file = TRY(write_installer(config, installer));
    const std::vector<std::string> app_arguments(
        config.arguments.empty() ? config.arguments.end() : config.arguments.begin() + 1,
        config.arguments.end());
    const InstallerStart start = TRY(
        installer_start(installer.kind, utf8_of(file), app_arguments, environment(L"SYSTEMROOT")));
    TRY(record_installed_version(config.executable, version.to_string()));
    if (config.before_restart) {
        config.before_restart();
    }
    if (auto started = open_with_shell(start); !started) {
        // Nothing runs in our place: this version may be tried again.
        ::DeleteFileW(installed_version_path(config.executable).c_str());
        if (config.restart_failed) {
            config.restart_failed();
        }
        return std::move(started).error();
    }
    if (config.end_process) {
        config.end_process(0);
        return Installed::HandedOver;
    }
    // As the program's own end: the workers stay where they are (the quiet point
    // has made that safe), nothing of theirs runs on.
    std::fflush(nullptr);
    std::_Exit(0);
}

Expected<void> restart(const UpdaterConfig&) {
    return Error("the installer starts the program again");
}

std::optional<std::string> last_installed_version(const UpdaterConfig& config) {
    return installed_version(config.executable);
}

}  // namespace home
}  // namespace tarvio::update
