// The version that the last update installed, kept in a small file beside the
// executable (hidden: ".tarvio-printer.installed-version" on POSIX,
// "tarvio-printer.exe.installed-version" on Windows), so that it follows the
// program wherever it is installed. One version is never installed twice in a
// row: a release whose program is not the version it is signed as would
// otherwise install itself at every start, for ever. One home per platform.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvio::update {

std::filesystem::path installed_version_path(const std::filesystem::path& executable);

Expected<void> record_installed_version(const std::filesystem::path& executable,
                                        std::string_view version);
// The version of the last install; nullopt when none was recorded or the record
// cannot be read.
std::optional<std::string> installed_version(const std::filesystem::path& executable);

}  // namespace tarvio::update
