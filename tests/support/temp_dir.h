// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes.
#pragma once

#include <sys/stat.h>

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

// The process umask for one scope.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : m_old(::umask(mask)) {}
    ~UmaskScope() { ::umask(m_old); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t m_old;
};

// The whole of a file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);
// The permission bits of `path` itself (a link is not followed); a test failure
// when it is not there.
mode_t mode_of(const std::filesystem::path& path);

}  // namespace tarvio::test
