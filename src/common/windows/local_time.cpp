// Windows home of common/local_time.h.
#include <time.h>

#include "common/local_time.h"

namespace tarvio {

std::tm local_time(std::time_t moment) {
    std::tm tm{};
    ::localtime_s(&tm, &moment);
    return tm;
}

}  // namespace tarvio
