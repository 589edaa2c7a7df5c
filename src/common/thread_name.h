// The name that the operating system shows for a thread (debuggers, `top -H`,
// crash reports). The log's own thread names live in common/task.h; this only
// hands them on.
#pragma once

namespace tarvio {

// Names the calling thread for the system, where it can be named: nothing
// happens where it cannot (on Linux, a name of more than 15 bytes).
void set_system_thread_name(const char* name);

}  // namespace tarvio
