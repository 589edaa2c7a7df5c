// Windows homes only: a Win32 error code as an Error, and the UTF-16 texts that
// the W functions take and give, as UTF-8. (handle.h beside it owns a HANDLE.)
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvio::windows {

// The language that the system's texts are asked in.
enum class Language {
    User,       // the user's, as Windows chooses it
    EnglishUs,  // the same text on every machine
};

// The system's text for `code` (FormatMessageW, without its closing full stop and
// line break, or "system error {code}" where the system has none), with `code` as
// the error's code.
Error system_error(DWORD code, Language language = Language::User);
// The same for GetLastError().
Error last_error();

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view text);
// UTF-8 to UTF-16; a byte that is no UTF-8 becomes U+FFFD.
std::wstring to_utf16(std::string_view text);

}  // namespace tarvio::windows
