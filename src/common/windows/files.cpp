// Windows home of common/files.h: the W functions on the paths' own UTF-16.
//
// No modes: a file or folder made here inherits the ACL of the per-user folder it
// is made in (AppData grants the user, SYSTEM and the administrators, nobody
// else), which is the protection that the POSIX home gets from 0600 and 0700.
// Links are reparse points of the name-surrogate kind (symbolic links,
// junctions, mount points); the calls that write open them as themselves
// (FILE_FLAG_OPEN_REPARSE_POINT) and refuse them.
#include <windows.h>

#include <random>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/windows/handle.h"
#include "common/windows/system_error.h"

namespace tarvio::files {
namespace fs = std::filesystem;
namespace {

using windows::Handle;
using windows::last_error;
using windows::system_error;

std::string text_of(const fs::path& path) {
    return windows::to_utf8(path.native());
}

Error error_at(const std::string& what) {
    return last_error().context(what);
}

bool is_link_handle(HANDLE file) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    return ::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &info, sizeof info) != 0 &&
           (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           IsReparseTagNameSurrogate(info.ReparseTag);
}

// A name beside `path` that nobody can predict, as the POSIX home's mkostemp
// makes: ".{name}.{12 random letters}".
fs::path temporary_beside(const fs::path& path) {
    static constexpr wchar_t kLetters[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kLetters) - 2);
    std::wstring name = path.filename().native();
    if (!name.starts_with(L'.')) {
        name.insert(name.begin(), L'.');
    }
    name += L'.';
    for (int i = 0; i < 12; ++i) {
        name += kLetters[pick(engine)];
    }
    return path.parent_path() / name;
}

bool write_all(HANDLE file, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

}  // namespace

std::optional<std::string> utf8_path(const fs::path& path) {
    const std::wstring& wide = path.native();
    if (wide.empty()) {
        return std::string();
    }
    const int size = static_cast<int>(wide.size());
    const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, nullptr,
                                        0, nullptr, nullptr);
    if (n <= 0) {
        return std::nullopt;  // an unpaired surrogate
    }
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, out.data(), n, nullptr,
                          nullptr);
    return out;
}

fs::path path_from_utf8(std::string_view text) {
    return fs::path(windows::to_utf16(text));
}

Expected<void> create_dirs(const fs::path& dir, Mode) {
    fs::path target = dir.lexically_normal();
    if (!target.has_filename() && target.has_parent_path() && target != target.root_path()) {
        target = target.parent_path();  // "a\b\" is the folder "a\b"
    }
    std::vector<fs::path> missing;
    for (fs::path p = target; !p.empty(); p = p.parent_path()) {
        const DWORD attributes = ::GetFileAttributesW(p.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                return system_error(ERROR_DIRECTORY).context("creating " + text_of(p));
            }
            break;
        }
        const DWORD code = ::GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
            return system_error(code).context("creating " + text_of(p));
        }
        missing.push_back(p);
        if (p == p.parent_path()) {
            break;
        }
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // No security attributes: the folder inherits its parent's ACL.
        if (!::CreateDirectoryW(it->c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
            return error_at("creating " + text_of(*it));
        }
    }
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return error_at("creating " + text_of(target));
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return system_error(ERROR_DIRECTORY).context("creating " + text_of(target));
    }
    return {};
}

void drop_group_and_other_access(const fs::path&) {
    // Nothing to take away: what lies in the per-user folder has its ACL.
}

bool is_link(const fs::path& path) {
    const Handle file(::CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
        nullptr));
    return file.valid() && is_link_handle(file.get());
}

bool create_owner_only(const fs::path& path) {
    // CREATE_NEW fails on any name that exists, a link included.
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return file.valid();
}

Expected<void> replace_file(const fs::path& path, std::string_view bytes, Mode, Flush flush) {
    const fs::path temp = temporary_beside(path);
    Handle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return error_at("creating " + text_of(temp));
    }
    const auto fail = [&](const std::string& what) {
        Error error = error_at(what);
        file.close();
        ::DeleteFileW(temp.c_str());
        return error;
    };
    if (!write_all(file.get(), bytes)) {
        return fail("writing " + text_of(path));
    }
    if (flush == Flush::Yes && !::FlushFileBuffers(file.get())) {
        return fail("writing " + text_of(path));
    }
    if (!file.close()) {
        return fail("writing " + text_of(path));
    }
    // ReplaceFileW also replaces a file that a reader holds open with delete
    // sharing (the reader keeps the old bytes), where a rename over it is
    // refused. It would follow a link, though, and it needs a file to replace:
    // a link and a missing name are renamed over instead, which replaces the
    // link itself.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    const bool plain_file = attributes != INVALID_FILE_ATTRIBUTES &&
                            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                            (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    bool replaced = plain_file && ::ReplaceFileW(path.c_str(), temp.c_str(), nullptr,
                                                 REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
    if (!replaced) {
        const DWORD code = ::GetLastError();
        // Gone meanwhile, or put aside with the new file not yet in its place:
        // the name is free for the rename.
        if (!plain_file || code == ERROR_FILE_NOT_FOUND ||
            code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
            replaced = ::MoveFileExW(temp.c_str(), path.c_str(),
                                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        } else {
            ::SetLastError(code);
        }
    }
    if (!replaced) {
        Error error = error_at("replacing " + text_of(path));
        ::DeleteFileW(temp.c_str());
        return error;
    }
    return {};
}

void sync_folder(const fs::path&) {
    // NTFS logs its folder entries itself; a rename is made lasting by
    // MOVEFILE_WRITE_THROUGH, not by flushing the folder.
}

bool hold_room(const fs::path& path, std::uint64_t bytes, std::uint64_t keep_free) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr));
    if (!file.valid()) {
        return false;
    }
    if (is_link_handle(file.get())) {
        return false;  // not ours to fill, nor to delete
    }
    // A sparse file would hold nothing: its allocation counts, not its size.
    FILE_STANDARD_INFO info{};
    const bool held_already =
        ::GetFileInformationByHandleEx(file.get(), FileStandardInfo, &info, sizeof info) != 0 &&
        static_cast<std::uint64_t>(info.EndOfFile.QuadPart) >= bytes &&
        static_cast<std::uint64_t>(info.AllocationSize.QuadPart) >= bytes;
    bool held = held_already;
    if (!held) {
        ULARGE_INTEGER available{};
        const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(L".");
        const bool room = ::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr) &&
                          available.QuadPart >= bytes + keep_free;
        // Written out, not only sized: the size alone allocates on NTFS, but not
        // on every file system that a folder may lie on.
        const std::string zeros(64 * 1024, '\0');
        held = room;
        for (std::uint64_t done = 0; held && done < bytes; done += zeros.size()) {
            held = write_all(file.get(), std::string_view(zeros).substr(
                                             0, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                    zeros.size(), bytes - done))));
        }
        held = held && ::FlushFileBuffers(file.get());
    }
    file.close();
    if (!held) {
        ::DeleteFileW(path.c_str());
    }
    return held;
}

Expected<void> remove_if_larger(const fs::path& path, std::uint64_t limit) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return {};
    }
    const std::uint64_t size =
        (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (size <= limit) {
        return {};
    }
    // Renamed aside first: a file that a reader holds open (with delete sharing)
    // is only deleted once the reader closes it, and until then its name could
    // not be created again.
    const fs::path aside = temporary_beside(path);
    const fs::path& doomed = ::MoveFileExW(path.c_str(), aside.c_str(), 0) ? aside : path;
    if (!::DeleteFileW(doomed.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        return last_error();
    }
    return {};
}

AppendFile AppendFile::standard_output() {
    // Not owned: closing it is the process's business.
    return AppendFile(reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_OUTPUT_HANDLE)), false);
}

// Read and delete sharing: the log can be read while the program runs, and the
// next start can delete an over-size file that a viewer holds open.
Expected<AppendFile> AppendFile::open(const fs::path& path) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
        return last_error();
    }
    if (is_link_handle(file.get())) {
        return Error("it is a symbolic link");
    }
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
        return Error("not a regular file");
    }
    return AppendFile(reinterpret_cast<std::intptr_t>(file.release()), true);
}

void AppendFile::close() {
    if (m_owned) {
        ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
        m_owned = false;
    }
}

// Bytes as they are: a line ends with LF alone, never CR LF.
std::size_t AppendFile::append(std::string_view bytes) {
    const HANDLE handle = reinterpret_cast<HANDLE>(m_handle);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return 0;  // a program without standard output
    }
    if (m_owned) {
        LARGE_INTEGER zero{};
        ::SetFilePointerEx(handle, zero, nullptr, FILE_END);
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        if (!::WriteFile(handle, bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                         &written, nullptr) ||
            written == 0) {
            break;
        }
        done += written;
    }
    return done;
}

std::optional<std::uint64_t> AppendFile::size() {
    LARGE_INTEGER size{};
    if (!m_owned || !::GetFileSizeEx(reinterpret_cast<HANDLE>(m_handle), &size)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

void AppendFile::truncate(std::uint64_t size) {
    const HANDLE handle = reinterpret_cast<HANDLE>(m_handle);
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    if (::SetFilePointerEx(handle, at, nullptr, FILE_BEGIN)) {
        ::SetEndOfFile(handle);
    }
}

}  // namespace tarvio::files
