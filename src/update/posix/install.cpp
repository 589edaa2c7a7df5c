/*
 * Keeps the running executable's old file under a second name beside it, replaces the executable
 * with new bytes, puts the old file back by rename, and writes and reads a one-line record of the
 * installed version. Every side file is a hidden sibling named by beside().
 * keep_previous_executable must run before install_executable, because restore and discard act on
 * the name that it creates. The version record is a single line ending in a newline, at most
 * kMaxRecordBytes bytes in all.
 */
#include "update/install.h"
#include "update/version_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/files.h"

namespace tarvio::update {
namespace {

namespace fs = std::filesystem;

// A version is a short text; a record larger than this is not ours.
constexpr std::size_t kMaxRecordBytes = 256;

Error os_error(const std::string& what) {
    // errno is read first, before building the message can overwrite it.
    const int code = errno;
    return Error(std::strerror(code), code).context(what);
}

// Owns one descriptor and closes it on destruction; a negative value owns nothing. Copying is
// deleted so that the descriptor is closed once.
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

private:
    int m_fd;
};

fs::path folder_of(const fs::path& executable) {
    // A bare file name has an empty parent, so "." makes the joined path and the synced folder the
    // current directory.
    return executable.parent_path().empty() ? fs::path(".") : executable.parent_path();
}

// ".<name><suffix>" in the executable's folder. Built by appending: GCC 12 at -O3
// warns falsely (-Wrestrict) on "literal" + string&&.
fs::path beside(const fs::path& executable, std::string_view suffix) {
    // Example: "/opt/app/tarvio" with ".previous" gives "/opt/app/.tarvio.previous".
    std::string name = ".";
    name += executable.filename().string();
    name += suffix;
    return folder_of(executable) / name;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    // A view over the same bytes, with no copy; it is valid only while `package` is.
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Expected<void> install_executable(const fs::path& executable,
                                  std::span<const std::uint8_t> package) {
    // Mode 0755 keeps the new file executable; the flush is asked for so that the content is
    // written out.
    return files::replace_file(executable, as_text(package), 0755, files::Flush::Yes);
}

fs::path previous_executable_path(const fs::path& executable) {
    return beside(executable, ".previous");
}

fs::path installed_version_path(const fs::path& executable) {
    return beside(executable, ".installed-version");
}

Expected<void> keep_previous_executable(const fs::path& executable) {
    const fs::path previous = previous_executable_path(executable);
    // ENOENT is expected when no earlier copy is left. The old name must be gone, because link()
    // fails on an existing name.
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
    // rename() puts the old file over the executable's name in one step, and the ".previous" name
    // disappears with it.
    if (::rename(previous.c_str(), executable.c_str()) != 0) {
        return os_error("putting " + previous.string() + " back as " + executable.string());
    }
    // The folder is synced so that the rename lasts; its result is not checked.
    files::sync_folder(folder_of(executable));
    return {};
}

void discard_previous_executable(const fs::path& executable) {
    ::unlink(previous_executable_path(executable).c_str());
}

Expected<void> record_installed_version(const fs::path& executable, std::string_view version) {
    std::string text(version);
    // The final newline marks a whole record: installed_version rejects text without it.
    text += '\n';
    return with_context(
        files::replace_file(installed_version_path(executable), text, 0644, files::Flush::Yes),
        "recording the installed version");
}

std::optional<std::string> installed_version(const fs::path& executable) {
    const fs::path path = installed_version_path(executable);
    // With O_NOFOLLOW a symbolic link at the record's name fails to open, and then no version is
    // reported.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    // One byte more than the limit, so that an oversized record is detected: reading 257 bytes
    // gives size 257 > 256.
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
    // Example: "1.4.0\n" reads as size 6 and yields "1.4.0". An empty record, an oversized one or
    // one with no final newline yields nothing.
    if (size == 0 || size > kMaxRecordBytes || buffer[size - 1] != '\n') {
        return std::nullopt;
    }
    return std::string(buffer.data(), size - 1);
}

}  // namespace tarvio::update
