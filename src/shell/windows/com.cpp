/*
 * Text and error helpers for COM. co_copy allocates with CoTaskMemAlloc so that the receiver frees
 * with CoTaskMemFree, and returns nullptr when allocation fails. hresult_text appends the
 * eight-digit hex code to the system's message text.
 */
#include "shell/windows/com.h"

#include <cstdio>
#include <cwchar>

namespace tarvio::shell::win {

LPWSTR co_copy(std::wstring_view text) {
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy != nullptr) {
        std::wmemcpy(copy, text.data(), text.size());
        copy[text.size()] = L'\0';
    }
    return copy;
}

std::string hresult_text(HRESULT hr) {
    char code[32];
    std::snprintf(code, sizeof code, " (HRESULT 0x%08lX)", static_cast<unsigned long>(hr));
    return windows::system_error(static_cast<DWORD>(hr)).cause() + code;
}

}  // namespace tarvio::shell::win
