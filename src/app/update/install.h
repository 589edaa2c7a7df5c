// Replacing the running executable with a verified update package. The new file
// is written beside the old one (same file system), made executable, flushed and
// renamed over it, so the installed program is at every moment either the whole
// old file or the whole new one; a failure leaves the old file and no stray copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/error.h"

namespace tarvio::update {

Expected<void> install_executable(const std::filesystem::path& executable,
                                  std::span<const std::uint8_t> package);

}  // namespace tarvio::update
