/*
 * Builds a RandomSource whose closure copies all share one mutex-guarded 64-bit Mersenne Twister,
 * seeded once from std::random_device.
 */
#include "common/random.h"

#include <memory>
#include <mutex>
#include <random>

namespace tarvio {

RandomSource uniform_random() {
    struct Source {
        std::mutex mutex;
        std::mt19937_64 engine{std::random_device{}()};
    };
    auto source = std::make_shared<Source>();
    return [source](std::uint64_t max) {
        std::lock_guard lock(source->mutex);
        return std::uniform_int_distribution<std::uint64_t>(0, max)(source->engine);
    };
}

}  // namespace tarvio
