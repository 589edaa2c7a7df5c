// Windows home of support/threads.h: the process's threads from a Toolhelp
// snapshot (Windows has no /proc).
// windows.h first, in a block of its own: tlhelp32.h needs its types.
#include <windows.h>

#include <tlhelp32.h>

#include <memory>

#include "support/threads.h"

namespace tarvio::test {

int thread_count() {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    const std::unique_ptr<void, decltype(&::CloseHandle)> owner(snapshot, &::CloseHandle);
    const DWORD self = ::GetCurrentProcessId();
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more;
         more = ::Thread32Next(snapshot, &entry)) {
        count += entry.th32OwnerProcessID == self ? 1 : 0;
    }
    return count;
}

}  // namespace tarvio::test
