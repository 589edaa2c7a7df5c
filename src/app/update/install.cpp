#include "app/update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tarvio::update {
namespace {

Error os_error(const std::string& what) {
    const int code = errno;
    return Error(std::strerror(code), code).context(what);
}

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Removes the temporary file unless the rename has consumed it.
class TempFileGuard {
public:
    explicit TempFileGuard(std::string path) : m_path(std::move(path)) {}
    ~TempFileGuard() {
        if (!m_path.empty()) {
            ::unlink(m_path.c_str());
        }
    }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    void dismiss() { m_path.clear(); }

private:
    std::string m_path;
};

}  // namespace

Expected<void> install_executable(const std::filesystem::path& executable,
                                  std::span<const std::uint8_t> package) {
    const std::filesystem::path dir =
        executable.parent_path().empty() ? std::filesystem::path(".") : executable.parent_path();
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + string&&.
    std::string name = ".";
    name += executable.filename().string();
    name += ".update-XXXXXX";
    std::string temp = (dir / name).string();
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        return os_error("creating " + temp);
    }
    TempFileGuard guard(temp);

    const std::uint8_t* p = package.data();
    std::size_t left = package.size();
    while (left > 0) {
        ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return os_error("writing " + temp);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fchmod(fd.get(), 0755) != 0) {
        return os_error("making " + temp + " executable");
    }
    // The data must be on disk before the name points at it, or a crash could
    // leave an empty program behind.
    if (::fsync(fd.get()) != 0) {
        return os_error("flushing " + temp);
    }
    if (::close(fd.release()) != 0) {
        return os_error("closing " + temp);
    }
    if (::rename(temp.c_str(), executable.c_str()) != 0) {
        return os_error("replacing " + executable.string());
    }
    guard.dismiss();

    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() >= 0) {
        ::fsync(dir_fd.get());  // the rename is done; a failed flush here changes nothing
    }
    return {};
}

}  // namespace tarvio::update
