// Replacing the running executable with a verified update package. The new file
// is written beside the old one (same file system), made executable, flushed and
// renamed over it, so the installed program is at every moment either the whole
// old file or the whole new one; a failure leaves the old file and no stray copy.
//
// The previous executable lives beside it, so that it follows it wherever it is
// installed (hidden, e.g. ~/.local/bin/.tarvio-printer.previous): a second name
// for the old file made just before the rename and kept until the new program
// has started (see restart.h), so that a new executable that does not start can
// be put back. So does the version record (version_record.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/error.h"

namespace tarvio::update {

Expected<void> install_executable(const std::filesystem::path& executable,
                                  std::span<const std::uint8_t> package);

std::filesystem::path previous_executable_path(const std::filesystem::path& executable);

// Gives the current executable file a second name, the previous executable
// (replacing one left from before).
Expected<void> keep_previous_executable(const std::filesystem::path& executable);
// Renames the previous executable over the executable.
Expected<void> restore_previous_executable(const std::filesystem::path& executable);
// Removes the previous executable, if there is one.
void discard_previous_executable(const std::filesystem::path& executable);

}  // namespace tarvio::update
