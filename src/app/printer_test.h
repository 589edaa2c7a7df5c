// The printer connection test: can a network printer at host:port be reached?
// Connects (each resolved address in turn, all within one time-out), sends a short
// test line and closes. Independent of the print path: no feed, no cut, no retry.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace tarvio::app {

// The test bytes: ESC @, a 19-character test line, LF.
extern const std::string kPrinterTestBytes;

// How long the connect may take, for all of the host's addresses together. A
// printer on the local network answers within milliseconds; one that does not in
// this time would not print either.
inline constexpr std::chrono::milliseconds kPrinterTestConnectTimeout{5000};

// "Success: Connected to {host}:{port} and sent test data", or an error whose
// whole text is the answer ("Connection failed: ..." / "Connected but write failed: ...").
// A connect that runs out of time answers "Connection failed: connection timed out
// (os error: None)". At most `connect_timeout` for the connect, plus the printer's
// close (printing::kCloseWait) after a write; name resolution is the system's.
Expected<std::string> test_printer_connection(
    const std::string& host, std::uint16_t port,
    std::chrono::milliseconds connect_timeout = kPrinterTestConnectTimeout);

}  // namespace tarvio::app
