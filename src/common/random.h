// The program's random source: a whole number drawn uniformly from 0 to `max`
// inclusive. Injected where it is used, so that tests choose the numbers.
//
//   RandomSource random = uniform_random();
//   const auto extra = random(2);   // 0, 1 or 2
#pragma once

#include <cstdint>
#include <functional>

namespace tarvio {

using RandomSource = std::function<std::uint64_t(std::uint64_t max)>;

// A thread-safe RandomSource seeded from the system's entropy.
RandomSource uniform_random();

}  // namespace tarvio
