// Replacing the running executable with a verified update package. The new file
// is written beside the old one (same file system), made executable, flushed and
// renamed over it, so the installed program is at every moment either the whole
// old file or the whole new one; a failure leaves the old file and no stray copy.
//
// Two more files live beside the executable, so that they follow it wherever it
// is installed (both hidden, e.g. ~/.local/bin/.tarvio-printer.previous):
// - the previous executable, a second name for the old file made just before the
//   rename and kept until the new program has started (see restart.h), so that a
//   new executable that does not start can be put back;
// - the version that the last update installed, so that one version is never
//   installed twice in a row: a release whose program is not the version it is
//   signed as would otherwise install itself at every start, for ever.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvio::update {

Expected<void> install_executable(const std::filesystem::path& executable,
                                  std::span<const std::uint8_t> package);

std::filesystem::path previous_executable_path(const std::filesystem::path& executable);
std::filesystem::path installed_version_path(const std::filesystem::path& executable);

// Gives the current executable file a second name, the previous executable
// (replacing one left from before).
Expected<void> keep_previous_executable(const std::filesystem::path& executable);
// Renames the previous executable over the executable.
Expected<void> restore_previous_executable(const std::filesystem::path& executable);
// Removes the previous executable, if there is one.
void discard_previous_executable(const std::filesystem::path& executable);

Expected<void> record_installed_version(const std::filesystem::path& executable,
                                        std::string_view version);
// The version of the last install; nullopt when none was recorded or the record
// cannot be read.
std::optional<std::string> installed_version(const std::filesystem::path& executable);

}  // namespace tarvio::update
