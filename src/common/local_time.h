// The system's local time of day, for the log lines: the calendar fields of a
// moment in the time zone that the system is set to.
#pragma once

#include <ctime>

namespace tarvio {

// Safe to call from any thread at once (no shared static result).
std::tm local_time(std::time_t moment);

}  // namespace tarvio
