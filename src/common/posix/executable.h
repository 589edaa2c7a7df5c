// What the POSIX home of common/executable.h reads, for any process: its
// executable link in /proc.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace tarvio {

// The file behind `exe_link` (/proc/<pid>/exe). An update or a reinstall renames
// a new file over the program while it runs; the kernel then names the running
// file "<path> (deleted)", and the program to start is the one now at <path>.
Expected<std::filesystem::path> executable_behind(const std::filesystem::path& exe_link);

}  // namespace tarvio
