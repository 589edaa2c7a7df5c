#include "app/update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace tarvio::update {
namespace {

namespace fs = std::filesystem;

// A version is a short text; a record larger than this is not ours.
constexpr std::size_t kMaxRecordBytes = 256;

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

fs::path folder_of(const fs::path& executable) {
    return executable.parent_path().empty() ? fs::path(".") : executable.parent_path();
}

// ".<name><suffix>" in the executable's folder. Built by appending: GCC 12 at -O3
// warns falsely (-Wrestrict) on "literal" + string&&.
fs::path beside(const fs::path& executable, std::string_view suffix) {
    std::string name = ".";
    name += executable.filename().string();
    name += suffix;
    return folder_of(executable) / name;
}

void sync_folder(const fs::path& dir) {
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() >= 0) {
        ::fsync(dir_fd.get());  // the rename is done; a failed flush here changes nothing
    }
}

// Writes `bytes` to a new file of a name nobody can guess beside `target`, flushes
// it and renames it over `target`.
Expected<void> replace_file(const fs::path& target, std::span<const std::uint8_t> bytes,
                            mode_t mode) {
    std::string temp = beside(target, ".update-XXXXXX").string();
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        return os_error("creating " + temp);
    }
    TempFileGuard guard(temp);

    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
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
    if (::fchmod(fd.get(), mode) != 0) {
        return os_error("setting the mode of " + temp);
    }
    // The data must be on disk before the name points at it, or a crash could
    // leave an empty file behind.
    if (::fsync(fd.get()) != 0) {
        return os_error("flushing " + temp);
    }
    if (::close(fd.release()) != 0) {
        return os_error("closing " + temp);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        return os_error("replacing " + target.string());
    }
    guard.dismiss();
    sync_folder(folder_of(target));
    return {};
}

}  // namespace

Expected<void> install_executable(const fs::path& executable,
                                  std::span<const std::uint8_t> package) {
    return replace_file(executable, package, 0755);
}

fs::path previous_executable_path(const fs::path& executable) {
    return beside(executable, ".previous");
}

fs::path installed_version_path(const fs::path& executable) {
    return beside(executable, ".installed-version");
}

Expected<void> keep_previous_executable(const fs::path& executable) {
    const fs::path previous = previous_executable_path(executable);
    if (::unlink(previous.c_str()) != 0 && errno != ENOENT) {
        return os_error("removing " + previous.string());
    }
    // A second name for the same file: nothing is copied, and the old program
    // stays whole whatever happens to the name `executable`.
    if (::link(executable.c_str(), previous.c_str()) != 0) {
        return os_error("keeping " + executable.string() + " as " + previous.string());
    }
    return {};
}

Expected<void> restore_previous_executable(const fs::path& executable) {
    const fs::path previous = previous_executable_path(executable);
    if (::rename(previous.c_str(), executable.c_str()) != 0) {
        return os_error("putting " + previous.string() + " back as " + executable.string());
    }
    sync_folder(folder_of(executable));
    return {};
}

void discard_previous_executable(const fs::path& executable) {
    ::unlink(previous_executable_path(executable).c_str());
}

Expected<void> record_installed_version(const fs::path& executable, std::string_view version) {
    std::string text(version);
    text += '\n';
    return with_context(
        replace_file(installed_version_path(executable),
                     {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 0644),
        "recording the installed version");
}

std::optional<std::string> installed_version(const fs::path& executable) {
    const fs::path path = installed_version_path(executable);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    std::array<char, kMaxRecordBytes + 1> buffer{};
    std::size_t size = 0;
    while (size < buffer.size()) {
        const ssize_t n = ::read(fd.get(), buffer.data() + size, buffer.size() - size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        size += static_cast<std::size_t>(n);
    }
    if (size == 0 || size > kMaxRecordBytes || buffer[size - 1] != '\n') {
        return std::nullopt;
    }
    return std::string(buffer.data(), size - 1);
}

}  // namespace tarvio::update
