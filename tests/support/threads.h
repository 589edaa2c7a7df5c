// The number of threads of the test's own process, for tests that bound it.
#pragma once

namespace tarvio::test {

// From /proc/self/status; -1 when it cannot be read.
int thread_count();

}  // namespace tarvio::test
