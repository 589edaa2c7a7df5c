// POSIX home of common/thread_name.h.
#include "common/thread_name.h"

#include <pthread.h>

namespace tarvio {

void set_system_thread_name(const char* name) {
    // Linux refuses a name of more than 15 bytes: such a thread keeps its old one.
    ::pthread_setname_np(::pthread_self(), name);
}

}  // namespace tarvio
