// Per-user folders on Windows: the known folders. Data (agent.db, the window
// state) roams with the user; the log and the web view's cache stay on this
// machine.
#include <shlobj.h>
#include <windows.h>

#include "common/windows/system_error.h"
#include "desktop/paths.h"

namespace tarvio::desktop {
namespace fs = std::filesystem;
namespace {

// Asked for without creating it: a folder that is not there is the caller's to
// make.
Expected<fs::path> known_folder(REFKNOWNFOLDERID id, const char* what) {
    wchar_t* path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
    if (FAILED(result)) {
        CoTaskMemFree(path);
        return windows::system_error(static_cast<DWORD>(result))
            .context(std::string("no ") + what + " folder");
    }
    fs::path folder(path);
    CoTaskMemFree(path);
    return folder;
}

}  // namespace

Expected<fs::path> data_dir(const Env&, std::string_view identifier) {
    return TRY(known_folder(FOLDERID_RoamingAppData, "roaming application-data")) /
           windows::to_utf16(identifier);
}

Expected<fs::path> log_dir(const Env&, std::string_view identifier) {
    return TRY(known_folder(FOLDERID_LocalAppData, "local application-data")) /
           windows::to_utf16(identifier) / L"logs";
}

Expected<fs::path> cache_dir(const Env&, std::string_view identifier) {
    return TRY(known_folder(FOLDERID_LocalAppData, "local application-data")) /
           windows::to_utf16(identifier);
}

// The application-data folders carry an ACL that lets in the user, SYSTEM and
// the administrators only, and what is made in them inherits it.
Expected<void> create_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec && !fs::is_directory(dir, ec) && !ec) {
        ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) {
        return Error(ec.message(), ec.value())
            .context("creating " + windows::to_utf8(dir.native()));
    }
    return {};
}

}  // namespace tarvio::desktop
