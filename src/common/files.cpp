#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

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

Expected<void> create_dirs(const fs::path& dir, mode_t mode) {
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
        const mode_t wanted = *it == target ? mode : 0700;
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

Expected<void> replace_file(const fs::path& path, std::string_view bytes, mode_t mode,
                            Flush flush) {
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
    if (::fchmod(fd, mode) != 0) {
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

}  // namespace tarvio::files
