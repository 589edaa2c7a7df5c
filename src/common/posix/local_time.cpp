// POSIX home of common/local_time.h.
#include "common/local_time.h"

#include <time.h>

namespace tarvio {

std::tm local_time(std::time_t moment) {
    std::tm tm{};
    ::localtime_r(&moment, &tm);
    return tm;
}

}  // namespace tarvio
