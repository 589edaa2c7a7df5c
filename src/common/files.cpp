// What the homes of common/files.h (posix/, windows/) share.
#include "common/files.h"

#include <utility>

namespace tarvio::files {

AppendFile::AppendFile(AppendFile&& other) noexcept
    : m_handle(other.m_handle), m_owned(std::exchange(other.m_owned, false)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        close();
        m_handle = other.m_handle;
        m_owned = std::exchange(other.m_owned, false);
    }
    return *this;
}

AppendFile::~AppendFile() {
    close();
}

}  // namespace tarvio::files
