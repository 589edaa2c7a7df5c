// POSIX home of common/executable.h: /proc/self/exe.
#include "common/executable.h"
#include "common/posix/executable.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace tarvio {
namespace fs = std::filesystem;
namespace {

// The kernel appends this text to the exe link target once the running file has been unlinked.
constexpr std::string_view kDeletedSuffix = " (deleted)";

// Device and inode together identify a file; two paths may name the same one.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Expected<fs::path> executable_behind(const fs::path& exe_link) {
    constexpr const char* kWhat = "finding the running executable";
    std::error_code ec;
    const fs::path target = fs::read_symlink(exe_link, ec);
    if (ec) {
        return Error(ec.message(), ec.value()).context(kWhat);
    }
    const std::string& text = target.native();
    // A target without the suffix is returned as it is, without a stat.
    if (!text.ends_with(kDeletedSuffix)) {
        return target;
    }
    // stat() through the link reaches the running file even once it is unlinked.
    struct stat running {};
    struct stat named {};
    if (::stat(exe_link.c_str(), &running) != 0) {
        const int err = errno;
        return Error(std::strerror(err), err).context(kWhat);
    }
    // The named file is the running file itself, so the suffix belongs to the real name and is
    // kept.
    if (::stat(target.c_str(), &named) == 0 && same_file(running, named)) {
        return target;  // a file whose name really ends so
    }
    // The path without the suffix, e.g. "/opt/app/run (deleted)" becomes "/opt/app/run"; it is
    // accepted only if a regular file exists there now.
    const fs::path replaced = text.substr(0, text.size() - kDeletedSuffix.size());
    if (::stat(replaced.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) {
        return Error("its file " + replaced.string() + " was removed").context(kWhat);
    }
    return replaced;
}

Expected<fs::path> current_executable() {
    return executable_behind("/proc/self/exe");
}

}  // namespace tarvio
