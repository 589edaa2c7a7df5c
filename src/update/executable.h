// Whether an update package is a program this machine can run, judged from its
// ELF header before it replaces anything: a signed package that is not a program
// (a text, an archive, a build for another processor) would otherwise replace
// the executable and leave nothing that starts at the next login.
//
//   if (auto ok = check_native_executable(package); !ok) { ... ok.error().display() ... }
#pragma once

#include <cstdint>
#include <span>

#include "common/error.h"

namespace tarvio::update {

// Succeeds for an ELF executable (fixed-address or position-independent) of this
// build's class, byte order and processor; the error says what does not fit.
Expected<void> check_native_executable(std::span<const std::uint8_t> file);

}  // namespace tarvio::update
