// Start at login on Windows: the registry's values, written and read back.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "common/windows/system_error.h"
#include "desktop/autostart.h"

namespace tarvio::desktop {
namespace {

const wchar_t* kRun = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t* kApproved =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// A value name of this test's own, removed again whatever the test did.
struct Entry {
    Entry()
        : entry{"com.tarvio.cloud.print",
                "Tarvio Printer test " + std::to_string(GetCurrentProcessId()),
                L"C:\\Program Files\\Tarvio Printer\\tarvio-printer.exe"},
          name(windows::to_utf16(entry.name)) {}
    ~Entry() {
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kRun, name.c_str());
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kApproved, name.c_str());
    }
    AutostartEntry entry;
    std::wstring name;
};

// The bytes of a value of the expected type; nothing when it is not there.
std::optional<std::vector<BYTE>> value(const wchar_t* key, const std::wstring& name, DWORD type) {
    BYTE data[2048];
    DWORD size = sizeof data;
    DWORD found = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, key, name.c_str(), RRF_RT_ANY, &found, data, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    EXPECT_EQ(found, type);
    return std::vector<BYTE>(data, data + size);
}

std::optional<std::wstring> run_value(const std::wstring& name) {
    const auto bytes = value(kRun, name, REG_SZ);
    if (!bytes) {
        return std::nullopt;
    }
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes->data()));
}

std::optional<std::vector<BYTE>> approval(const std::wstring& name) {
    return value(kApproved, name, REG_BINARY);
}

void set_approval(const std::wstring& name, std::vector<BYTE> bytes) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kApproved, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name.c_str(), 0, REG_BINARY, bytes.data(),
                   static_cast<DWORD>(bytes.size()));
    RegCloseKey(key);
}

bool approvals_exist() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kApproved, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

TEST(Autostart, EnableTwiceReadBackAndDisable) {
    Entry e;
    const Env env = process_env();
    EXPECT_FALSE(*autostart_enabled(env, e.entry));
    if (!approvals_exist()) {
        // Before Windows 8 (and in a new Wine prefix) there are no approvals: the
        // Run value alone.
        ASSERT_TRUE(enable_autostart(env, e.entry));
        EXPECT_EQ(approval(e.name), std::nullopt);
        set_approval(L"tarvio-test-probe", {});  // from here on as Windows 8 and later
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kApproved, L"tarvio-test-probe");
    }
    ASSERT_TRUE(enable_autostart(env, e.entry));
    ASSERT_TRUE(enable_autostart(env, e.entry));
    EXPECT_TRUE(*autostart_enabled(env, e.entry));
    EXPECT_EQ(run_value(e.name), L"\"C:\\Program Files\\Tarvio Printer\\tarvio-printer.exe\" ");
    EXPECT_EQ(approval(e.name), (std::vector<BYTE>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // Switched off in Task Manager: the Run value stays, the approval says no.
    set_approval(e.name, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_FALSE(*autostart_enabled(env, e.entry));
    ASSERT_TRUE(enable_autostart(env, e.entry));  // the page switches it on again
    EXPECT_TRUE(*autostart_enabled(env, e.entry));

    ASSERT_TRUE(disable_autostart(env, e.entry));
    EXPECT_FALSE(*autostart_enabled(env, e.entry));
    EXPECT_EQ(run_value(e.name), std::nullopt);
    EXPECT_EQ(approval(e.name), std::nullopt);
    EXPECT_TRUE(disable_autostart(env, e.entry));  // nothing to remove is fine
}

}  // namespace
}  // namespace tarvio::desktop
