// The process entry on Windows: the arguments as the system has them (UTF-16,
// made UTF-8), and the context thread with its 8 MiB stack.
#include "shell/entry.h"

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/task.h"
#include "shell/windows/com.h"

namespace tarvio::shell {
namespace {

struct ContextJob {
    Expected<context::AppContext> (*build)();
    std::optional<Expected<context::AppContext>> result;
};

DWORD WINAPI run_context_job(LPVOID data) {
    auto* job = static_cast<ContextJob*>(data);
    set_thread_name(kContextThreadName);
    job->result.emplace(job->build());
    return 0;
}

// main's argv is in the system's ANSI code page, which cannot hold every path.
std::vector<std::string> command_line_arguments() {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 0; wide != nullptr && i < count; ++i) {
        args.push_back(windows::to_utf8(wide[i]));
    }
    LocalFree(wide);
    return args;
}

}  // namespace

Expected<context::AppContext> build_context_on_thread(Expected<context::AppContext> (*build)()) {
    ContextJob job{build, std::nullopt};
    // The stack is reserved at this size, as the main thread's 1 MiB is.
    HANDLE thread = CreateThread(nullptr, kContextStackBytes, run_context_job, &job,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        const DWORD code = GetLastError();
        return Error(win::hresult_text(HRESULT_FROM_WIN32(code)), static_cast<int>(code))
            .context(kContextThreadFailure);
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return std::move(*job.result);
}

int program_entry(int, char**) {
    set_thread_name(kMainThreadName);
    const int code = app_main(command_line_arguments());
    // Workers and the update check end with the process; nothing waits for them.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace tarvio::shell
