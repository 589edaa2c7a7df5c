// The system's codes for what the printer tests provoke: errno values on POSIX,
// Windows Sockets codes on Windows.
#pragma once

#include <cerrno>

namespace tarvio::test_codes {

#ifdef _WIN32
inline constexpr int kConnectionRefused = 10061;  // WSAECONNREFUSED
inline constexpr int kSendTimedOut = 10060;       // WSAETIMEDOUT
#else
inline constexpr int kConnectionRefused = ECONNREFUSED;
inline constexpr int kSendTimedOut = EAGAIN;
#endif

}  // namespace tarvio::test_codes
