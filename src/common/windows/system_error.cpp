// Win32 error texts and the UTF-8/UTF-16 conversions of the Windows homes.
#include "common/windows/system_error.h"

#include <memory>

namespace tarvio::windows {

// Two passes: a first call with no buffer returns the needed byte count, and a second call fills a
// string of that size. If the sizing call gives 0, the result is empty.
std::string to_utf8(std::wstring_view text) {
    // Returned early because the conversion call fails when given a length of zero.
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

// The same two passes as to_utf8, through MultiByteToWideChar, counting UTF-16 units instead of
// bytes.
std::wstring to_utf16(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
    return out;
}

namespace {

// With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text, so the address of buffer is
// passed as the buffer argument. Language id 0 lets the system choose the language.
std::string system_message(DWORD code, Language language) {
    const DWORD language_id =
        language == Language::EnglishUs ? MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US) : 0;
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, language_id, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    // unique_ptr calls LocalFree only if buffer was set, and does so on every return path.
    const std::unique_ptr<wchar_t, decltype(&::LocalFree)> owner(buffer, &::LocalFree);
    std::string text = n > 0 ? to_utf8(std::wstring_view(buffer, n)) : std::string();
    // For example, "Access is denied.\r\n" becomes "Access is denied".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    // A code the system has no text for, such as 123456, becomes "system error 123456".
    if (text.empty()) {
        text = "system error " + std::to_string(code);
    }
    return text;
}

}  // namespace

Error system_error(DWORD code, Language language) {
    return Error(system_message(code, language), static_cast<int>(code));
}

Error last_error() {
    return system_error(::GetLastError());
}

}  // namespace tarvio::windows
