// The top of the program: program_entry names the main thread and runs app_main,
// which registers the plug-ins and the setup hook, builds the application context
// on a thread with an 8 MiB stack and runs the shell.
//
//   int main(int argc, char** argv) { return tarvio::shell::program_entry(argc, argv); }
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"
#include "context/context.h"

namespace tarvio::shell {

class Shell;

// Exit code: 0 when the window was closed or a second start handed over; 101
// after a fatal error (its message on standard error only).
int program_entry(int argc, char** argv);
int app_main(const std::vector<std::string>& args);

inline constexpr const char* kContextThreadFailure = "unable to create thread with 8MiB stack";
inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
inline constexpr const char* kContextThreadName = "tarvio-context";

// Builds the context with `build` on a thread with an 8 MiB stack and waits for
// it. Fails with "unable to create thread with 8MiB stack: ..." when the thread
// cannot be started (each platform's home).
Expected<context::AppContext> build_context_on_thread(Expected<context::AppContext> (*build)());

// The single-instance callback: gives window "main" the input focus; the second
// start's arguments and working directory are ignored.
void focus_main_window(Shell& shell, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace tarvio::shell
