// Windows homes only: a Win32 error code as an Error, and the UTF-16 texts that
// the W functions take and give, as UTF-8.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvio::windows {

// The system's text for `code` (FormatMessageW, without its closing full stop),
// with `code` as the error's code.
Error system_error(DWORD code);
// The same for GetLastError().
Error last_error();

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view text);
// UTF-8 to UTF-16; a byte that is no UTF-8 becomes U+FFFD.
std::wstring to_utf16(std::string_view text);

}  // namespace tarvio::windows
