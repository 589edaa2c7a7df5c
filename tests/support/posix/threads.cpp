/*
 * Reads this process's thread count from /proc/self/status, or gives -1 when no Threads line is
 * found.
 */
#include "support/threads.h"

#include <fstream>
#include <string>

namespace tarvio::test {

int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Threads:")) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

}  // namespace tarvio::test
