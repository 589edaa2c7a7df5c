// Windows home of common/executable.h: GetModuleFileNameW. Windows names the
// file that the program was started from, also after an update renamed it aside
// and put the new version at its name: that name is the program to start.
#include <windows.h>

#include <string>

#include "common/executable.h"
#include "common/windows/system_error.h"

namespace tarvio {

Expected<std::filesystem::path> current_executable() {
    // Paths may be longer than MAX_PATH; the call says so by filling the buffer.
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        const DWORD n =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return windows::last_error().context("finding the running executable");
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace tarvio
