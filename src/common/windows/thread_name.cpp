// Windows home of common/thread_name.h: SetThreadDescription, which Windows 10
// has since version 1607; looked up at run time, so that an older system only
// goes without the names.
#include <windows.h>

#include "common/thread_name.h"
#include "common/windows/system_error.h"

namespace tarvio {

void set_system_thread_name(const char* name) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description != nullptr) {
        set_description(::GetCurrentThread(), windows::to_utf16(name).c_str());
    }
}

}  // namespace tarvio
