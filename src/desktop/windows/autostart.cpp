// Start at login on Windows: a value named after the product under the user's
// Run key, whose data starts the executable, and Explorer's approval of it (the
// switch that Task Manager's start-up page turns).
#include <windows.h>

#include "common/windows/system_error.h"
#include "desktop/autostart.h"

namespace tarvio::desktop {
namespace {

constexpr const wchar_t* kRunKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kApprovedKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
// 02 then zeros: enabled. Task Manager writes an odd first byte when the user
// switches the entry off.
constexpr BYTE kApproved[12] = {0x02};

class Key {
public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (m_key != nullptr) {
            RegCloseKey(m_key);
        }
    }
    HKEY* out() { return &m_key; }
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

// The quoted path, so that a path with blanks cannot be read as a shorter
// program's path and its arguments; then one blank, where extra arguments would
// follow.
std::wstring run_data(const AutostartEntry& entry) {
    return L"\"" + entry.executable.native() + L"\" ";
}

}  // namespace

Expected<void> enable_autostart(const Env&, const AutostartEntry& entry) {
    const std::wstring name = windows::to_utf16(entry.name);
    Key run;
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE,
                                     nullptr, run.out(), nullptr);
    if (status != ERROR_SUCCESS) {
        return windows::system_error(static_cast<DWORD>(status)).context("opening the Run key");
    }
    const std::wstring data = run_data(entry);
    status = RegSetValueExW(run.get(), name.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(data.c_str()),
                            static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) {
        return windows::system_error(static_cast<DWORD>(status))
            .context("writing the Run value " + entry.name);
    }
    // Explorer's approvals exist from Windows 8 on; without them there is nothing
    // to approve.
    Key approved;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kApprovedKey, 0, KEY_SET_VALUE, approved.out()) ==
        ERROR_SUCCESS) {
        status = RegSetValueExW(approved.get(), name.c_str(), 0, REG_BINARY, kApproved,
                                sizeof kApproved);
        if (status != ERROR_SUCCESS) {
            return windows::system_error(static_cast<DWORD>(status))
                .context("writing the StartupApproved value " + entry.name);
        }
    }
    return {};
}

Expected<void> disable_autostart(const Env&, const AutostartEntry& entry) {
    const std::wstring name = windows::to_utf16(entry.name);
    for (const wchar_t* key : {kRunKey, kApprovedKey}) {
        const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, key, name.c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
            return windows::system_error(static_cast<DWORD>(status))
                .context("removing the value " + entry.name + " of " + windows::to_utf8(key));
        }
    }
    return {};
}

Expected<bool> autostart_enabled(const Env&, const AutostartEntry& entry) {
    const std::wstring name = windows::to_utf16(entry.name);
    if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr,
                     nullptr) != ERROR_SUCCESS) {
        return false;
    }
    BYTE approval[12] = {};
    DWORD size = sizeof approval;
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kApprovedKey, name.c_str(),
                                        RRF_RT_REG_BINARY, nullptr, approval, &size);
    return status != ERROR_SUCCESS || size == 0 || (approval[0] & 1) == 0;
}

}  // namespace tarvio::desktop
