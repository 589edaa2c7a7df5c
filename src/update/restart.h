// Starting an installed update in place of the running process, so that a new
// executable that does not start is put back.
//
// The running process execs the new executable: same process id, same
// arguments. Just before, it forks a small watchdog that holds one end of a
// socket pair; the other end crosses the exec, its number in the environment
// variable TARVIO_UPDATE_STARTED_FD. The new program's first act is
// report_update_started(), at the top of main, which sends one byte on it.
//
// "Started" is exactly that byte: the kernel has loaded the new executable, the
// dynamic loader has found every library it needs and the program's own code
// runs. Everything after that (the window, the store, the workers) depends on
// the machine as much as on the release, and the previous version would meet the
// same trouble. Then:
// - the byte comes: the watchdog deletes the previous executable and ends;
// - the socket closes first (the new process died before its main: a missing
//   library, a crash while loading) or nothing comes within the start time-out
//   (the watchdog then kills the process): the watchdog renames the previous
//   executable back and starts it with the same arguments;
// - the exec itself fails: this process is still here; it puts the previous
//   executable back itself and goes on running.
// The version record (install.h) keeps the previous version from installing the
// same update again.
//
//   auto started = start_installed(executable, arguments, exec_program, 60s);
//   // returns only if the exec failed, with the previous executable back in place
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarvio::update {

inline constexpr const char* kStartedFdVariable = "TARVIO_UPDATE_STARTED_FD";

// Replaces the process image. Production: execve(), which returns only on
// failure. A test double returns success to stand for a replaced process; it
// then owns the reporting socket named in `environment`, as the new program would.
using ExecFunction = std::function<Expected<void>(const std::filesystem::path& program,
                                                  const std::vector<std::string>& arguments,
                                                  const std::vector<std::string>& environment)>;
Expected<void> exec_program(const std::filesystem::path& program,
                            const std::vector<std::string>& arguments,
                            const std::vector<std::string>& environment);

// This process's environment, "NAME=value" each, without the reporting variable.
std::vector<std::string> current_environment();

// Execs `executable` (just installed) with `arguments`, watched as above when the
// previous executable was kept; otherwise a plain exec. Returns only when the
// exec failed (or a test double stood in for it).
Expected<void> start_installed(const std::filesystem::path& executable,
                               const std::vector<std::string>& arguments, const ExecFunction& exec,
                               std::chrono::milliseconds start_timeout);

// In a program started by start_installed: tells the watchdog that it runs. Call
// it first in main, before any thread exists; it does nothing in a program
// started any other way.
void report_update_started();
// The same for a reporting socket named by `fd_text`, the variable's value.
void report_update_started(std::string_view fd_text);

}  // namespace tarvio::update
