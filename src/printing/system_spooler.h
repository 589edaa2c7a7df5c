// The system's print spooler, the one the program prints through: CUPS on POSIX
// (posix/system_spooler.cpp), the Windows print spooler on Windows
// (windows/system_spooler.cpp).
//
//   std::unique_ptr<Spooler> spooler = make_system_spooler();
//   auto printed = print_spooler_job(*spooler, "Kitchen", payload, 1);
#pragma once

#include <memory>

#include "printing/spooler.h"

namespace tarvio::printing {

// Nothing is connected or loaded until the first printer is opened.
std::unique_ptr<Spooler> make_system_spooler();

}  // namespace tarvio::printing
