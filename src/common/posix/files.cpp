// POSIX home of common/files.h: modes set exactly past the umask, O_NOFOLLOW,
// mkostemp + rename for replacing, posix_fallocate for the held room.
#include "common/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/utf8.h"

namespace tarvio::files {
namespace fs = std::filesystem;
namespace {

Error os_error(int code, const std::string& what) {
    return Error(std::strerror(code), code).context(what);
}

// The umask only ever takes bits away from mkdir's and open's modes; this sets
// the mode that was asked for. Not through a symbolic link: something swapped in
// under our new name keeps its target untouched.
void set_exact_mode(const fs::path& path, mode_t mode) {
    (void)::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

std::optional<std::string> utf8_path(const fs::path& path) {
    if (!utf8::is_valid(path.native())) {
        return std::nullopt;
    }
    return path.native();
}

fs::path path_from_utf8(std::string_view text) {
    return fs::path(std::string(text));
}

Expected<void> create_dirs(const fs::path& dir, Mode mode) {
    fs::path target = dir.lexically_normal();
    if (!target.has_filename() && target.has_parent_path() && target != target.root_path()) {
        target = target.parent_path();  // "a/b/" is the folder "a/b"
    }
    // The missing folders, deepest first; the walk up ends at the first one that
    // exists.
    std::vector<fs::path> missing;
    for (fs::path p = target; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                return os_error(ENOTDIR, "creating " + p.string());
            }
            break;
        }
        if (errno != ENOENT) {
            return os_error(errno, "creating " + p.string());
        }
        missing.push_back(p);
        if (p == p.parent_path()) {
            break;
        }
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const mode_t wanted = *it == target ? static_cast<mode_t>(mode) : 0700;
        if (::mkdir(it->c_str(), wanted) != 0) {
            if (errno == EEXIST) {
                continue;  // made by someone else meanwhile; checked below
            }
            return os_error(errno, "creating " + it->string());
        }
        set_exact_mode(*it, wanted);
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        return os_error(errno, "creating " + target.string());
    }
    if (!S_ISDIR(st.st_mode)) {
        return os_error(ENOTDIR, "creating " + target.string());
    }
    return {};
}

void drop_group_and_other_access(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) &&
        (st.st_mode & 077) != 0) {
        // glibc changes the mode through an O_PATH descriptor, whose close drops
        // no lock, and refuses when the name has become a symbolic link meanwhile.
        set_exact_mode(path, st.st_mode & 0700);
    }
}

bool is_link(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool create_owner_only(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    ::fchmod(fd, 0600);  // the umask may have taken the owner's bits away too
    ::close(fd);
    return true;
}

Expected<void> replace_file(const fs::path& path, std::string_view bytes, Mode mode, Flush flush) {
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + string.
    const std::string name = path.filename().string();
    std::string temp_name = name.starts_with('.') ? "" : ".";
    temp_name += name;
    temp_name += ".XXXXXX";
    std::string temp = (path.parent_path() / temp_name).string();
    // O_CREAT | O_EXCL under a random name, mode 0600 until we set ours.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return os_error(errno, "creating " + temp);
    }
    const auto fail = [&](int code, const std::string& what) {
        ::close(fd);
        ::unlink(temp.c_str());
        return os_error(code, what);
    };
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        return fail(errno, "writing " + path.string());
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return fail(n < 0 ? errno : EIO, "writing " + path.string());
        }
        done += static_cast<std::size_t>(n);
    }
    if (flush == Flush::Yes && ::fsync(fd) != 0) {
        return fail(errno, "writing " + path.string());
    }
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        return os_error(code, "writing " + path.string());
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        return os_error(code, "replacing " + path.string());
    }
    if (flush == Flush::Yes) {
        sync_folder(path.parent_path().empty() ? fs::path(".") : path.parent_path());
    }
    return {};
}

void sync_folder(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);  // the rename is done; a failed flush here changes nothing
        ::close(fd);
    }
}

bool hold_room(const fs::path& path, std::uint64_t bytes, std::uint64_t keep_free) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // A sparse file would hold nothing: its blocks are counted, not its size.
    struct stat st {};
    const bool held_already = ::fstat(fd, &st) == 0 &&
                              static_cast<std::uint64_t>(st.st_size) >= bytes &&
                              static_cast<std::uint64_t>(st.st_blocks) * 512 >= bytes;
    struct statvfs disk {};
    const bool room =
        ::fstatvfs(fd, &disk) == 0 &&
        static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize >= bytes + keep_free;
    const bool held =
        held_already || (room && ::posix_fallocate(fd, 0, static_cast<off_t>(bytes)) == 0);
    ::close(fd);
    if (!held) {
        ::unlink(path.c_str());
    }
    return held;
}

Expected<void> remove_if_larger(const fs::path& path, std::uint64_t limit) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) > limit && ::unlink(path.c_str()) != 0 &&
        errno != ENOENT) {
        const int code = errno;
        return Error(std::strerror(code), code);
    }
    return {};
}

namespace {

// write(2) that a reader gone away cannot turn into the end of the process: the
// SIGPIPE that such a write raises is directed at this thread, so it is blocked
// here for the call and taken off the pending set before the mask comes back.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    const int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        const timespec zero{};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return n;
}

// O_NOFOLLOW gives ELOOP for a link; O_NONBLOCK gives ENXIO for a FIFO that
// nobody reads (or a device without a driver).
Error open_error(int code) {
    const char* text = code == ELOOP   ? "it is a symbolic link"
                       : code == ENXIO ? "not a regular file"
                                       : std::strerror(code);
    return Error(text, code);
}

}  // namespace

AppendFile AppendFile::standard_output() {
    return AppendFile(STDOUT_FILENO, false);
}

// O_NONBLOCK: a FIFO planted under the name must not hang the start; it is
// refused below as no regular file. O_EXCL first, so that the file that we
// create is 0600 whatever the umask.
Expected<AppendFile> AppendFile::open(const fs::path& path) {
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
    } else if (errno == EEXIST) {
        fd = ::open(path.c_str(), kFlags);
    }
    if (fd < 0) {
        return open_error(errno);
    }
    AppendFile file(fd, true);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return Error("not a regular file");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return file;
}

void AppendFile::close() {
    if (m_owned) {
        ::close(static_cast<int>(m_handle));
        m_owned = false;
    }
}

std::size_t AppendFile::append(std::string_view bytes) {
    const int fd = static_cast<int>(m_handle);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write_without_sigpipe(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::optional<std::uint64_t> AppendFile::size() {
    struct stat st {};
    if (::fstat(static_cast<int>(m_handle), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

void AppendFile::truncate(std::uint64_t size) {
    (void)::ftruncate(static_cast<int>(m_handle), static_cast<off_t>(size));
}

}  // namespace tarvio::files
