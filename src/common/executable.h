// The file of the running program, for everything that must start it again: the
// start-at-login entry and the updater's install and restart.
//
//   auto exe = current_executable();   // e.g. /home/u/.local/bin/tarvio-printer
//   if (!exe) { ... exe.error().display() ... }
#pragma once

#include <filesystem>

#include "common/error.h"

namespace tarvio {

// The file to start this program again from: the one now at the name that it
// was started from, also when an update or a reinstall put a new file there
// while it runs. A program whose file was removed without a replacement has
// none: that is an error.
Expected<std::filesystem::path> current_executable();

}  // namespace tarvio
