// The printer connection test: can a network printer at host:port be reached?
// Connects (each resolved address in turn, no time-out of ours), sends a short
// test line and closes. Independent of the print path: no feed, no cut, no retry.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace tarvio::app {

// The test bytes: ESC @, a 19-character test line, LF.
extern const std::string kPrinterTestBytes;

// "Success: Connected to {host}:{port} and sent test data", or an error whose
// whole text is the answer ("Connection failed: ..." / "Connected but write failed: ...").
Expected<std::string> test_printer_connection(const std::string& host, std::uint16_t port);

}  // namespace tarvio::app
