// The installed program of the installer and update tests under Wine: it writes
// one line, its version and its arguments (without the program) joined by "|",
// to the end of the file that TARVIO_STAND_IN_RECORD names, and ends. Built
// once per version (STAND_IN_VERSION), so that a test tells which copy ran.
// With TARVIO_STAND_IN_HOLD naming an event, it first waits (up to a minute) for
// that event: a program still running when its update starts.
#include <windows.h>

#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

int main() {
    wchar_t record[MAX_PATH];
    if (::GetEnvironmentVariableW(L"TARVIO_STAND_IN_RECORD", record, MAX_PATH) == 0) {
        return 2;
    }
    wchar_t hold[MAX_PATH];
    if (::GetEnvironmentVariableW(L"TARVIO_STAND_IN_HOLD", hold, MAX_PATH) != 0) {
        if (HANDLE event = ::OpenEventW(SYNCHRONIZE, FALSE, hold)) {
            ::WaitForSingleObject(event, 60000);
            ::CloseHandle(event);
        }
    }
    int count = 0;
    wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::string line = STAND_IN_VERSION;
    for (int i = 1; i < count; ++i) {
        line += '|';
        line += utf8(args[i]);
    }
    line += '\n';
    ::LocalFree(args);
    HANDLE file = ::CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 3;
    }
    DWORD written = 0;
    ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    ::CloseHandle(file);
    return 0;
}
