// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes.
#pragma once

#include <filesystem>
#include <string>

namespace tarvio::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return m_path / p; }

private:
    std::filesystem::path m_path;
};

// The whole of a file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

}  // namespace tarvio::test
