// The file of the running program, for everything that must start it again: the
// start-at-login entry and the updater's install and restart.
//
//   auto exe = current_executable();   // e.g. /home/u/.local/bin/tarvio-printer
//   if (!exe) { ... exe.error().display() ... }
#pragma once

#include <filesystem>

#include "common/error.h"

namespace tarvio {

// Read from /proc/self/exe. An update or a reinstall renames a new file over the
// program while it runs; the kernel then names the running file "<path> (deleted)",
// and the program to start is the one now at <path>. A program whose file was
// removed without a replacement has none: that is an error.
Expected<std::filesystem::path> current_executable();

// The same for the executable link of any process, e.g. /proc/<pid>/exe.
Expected<std::filesystem::path> executable_behind(const std::filesystem::path& exe_link);

}  // namespace tarvio
