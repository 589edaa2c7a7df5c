// Text and errors at the Win32 boundary, for the Windows homes of this folder:
// the system speaks UTF-16, the program UTF-8.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvio::desktop::win32 {

std::wstring widen(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);
// "{context}: {the system's text for code}", with the code kept.
Error error(DWORD code, std::string context);

}  // namespace tarvio::desktop::win32
