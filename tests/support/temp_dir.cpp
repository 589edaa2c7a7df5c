#include "support/temp_dir.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tarvio::test {

TempDir::TempDir() {
    // A name nobody else picks, made exclusively: create_directory is false
    // when the folder was there already.
    std::random_device seed;
    std::mt19937_64 engine(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate = std::filesystem::temp_directory_path() /
                               ("tarvio-test-" + std::to_string(engine() % 1000000000000u));
        if (std::filesystem::create_directory(candidate)) {
            // The owner's alone, as mkdtemp makes it (a mode only on POSIX).
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all);
            m_path = candidate;
            return;
        }
    }
    throw std::runtime_error("no fresh temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace tarvio::test
