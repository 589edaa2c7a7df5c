// Windows home of common/shared_library.h: LoadLibraryExW and GetProcAddress. A
// library is never freed (FreeLibrary), as RTLD_NODELETE keeps it on POSIX.
#include <windows.h>

#include <string>

#include "common/shared_library.h"
#include "common/windows/system_error.h"

namespace tarvio {

Expected<void*> open_library(const char* soname) {
    // Only the program's own folder and the system's: never the current folder
    // or PATH, where anyone might have put a DLL of that name.
    HMODULE library = ::LoadLibraryExW(windows::to_utf16(soname).c_str(), nullptr,
                                       LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (library == nullptr) {
        return windows::last_error().context(std::string("loading ") + soname);
    }
    return reinterpret_cast<void*>(library);
}

Expected<void*> library_symbol(void* library, const char* name) {
    FARPROC symbol = ::GetProcAddress(static_cast<HMODULE>(library), name);
    if (symbol == nullptr) {
        return windows::last_error().context(std::string("resolving ") + name);
    }
    return reinterpret_cast<void*>(symbol);
}

}  // namespace tarvio
