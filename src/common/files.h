// Folders and files in the user's own folders, made without trusting what may
// already lie there: no symbolic link (on Windows: no reparse point) followed
// where we write, whole files put in place by a rename, and on POSIX modes that
// do not depend on the process umask. On Windows the modes are not used: the
// per-user folders (AppData) carry an ACL that gives the user, SYSTEM and the
// administrators access and nobody else, and every file and folder made in them
// inherits it.
//
// Paths are std::filesystem paths; where a path meets text (SQLite's file names,
// messages) it is UTF-8 on every platform (utf8_path, path_from_utf8).
//
//   TRY(files::create_dirs(home / ".config/autostart", 0755));  // ~/.config gets 0700
//   TRY(files::replace_file(entry, text, 0644));
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvio::files {

// Permission bits in the POSIX octal form (0600, 0755).
using Mode = std::uint32_t;

// The path as UTF-8 text, or nothing when it is not valid Unicode (bytes that
// are no UTF-8 on POSIX, an unpaired surrogate on Windows).
std::optional<std::string> utf8_path(const std::filesystem::path& path);
// The path that UTF-8 text names.
std::filesystem::path path_from_utf8(std::string_view text);

// Creates `dir` with its missing parents. A folder created here gets exactly
// `mode` when it is `dir` itself and 0700 when it is a parent (what the XDG
// base-directory rules ask of the user's folders), whatever the umask. An
// existing folder keeps its mode. Gives "creating {folder}: {reason}" for the
// first step that failed, also when something other than a folder is in the way.
Expected<void> create_dirs(const std::filesystem::path& dir, Mode mode);

// Takes group and other access away from a regular file or a folder that was
// made open to them before (by an older version, by hand, under another umask)
// and grants nothing. A symbolic link is left alone and its target untouched;
// so is anything whose mode cannot be changed. Never opens the file, so that no
// POSIX lock that this process holds on it is dropped. Nothing on Windows.
void drop_group_and_other_access(const std::filesystem::path& path);

// Whether `path` itself is a symbolic link (on Windows any reparse point: a
// symbolic link, a junction, a mount point).
bool is_link(const std::filesystem::path& path);

// Creates `path` as an empty owner-only file when nothing is there, never
// through a link; false when it was not created (it exists, or no folder, no
// right).
bool create_owner_only(const std::filesystem::path& path);

// Whether replace_file waits for the disk: for a file whose loss in a crash costs
// more than a flush (the program itself), not for one rewritten at every start.
enum class Flush { No, Yes };

// Writes `bytes` into a new file beside `path`, created exclusively under a name
// nobody can predict (so no planted file or symbolic link is ever written
// through), gives it exactly `mode`, and renames it over `path`: a reader sees
// the old file or the whole new one, and a symbolic link at `path` is replaced,
// not followed. With Flush::Yes the data are on disk before the name points at
// them, and the rename is before the return. The temporary file is removed on
// every failure. Gives "creating {temporary file}", "writing {path}" or
// "replacing {path}" for the step that failed.
Expected<void> replace_file(const std::filesystem::path& path, std::string_view bytes, Mode mode,
                            Flush flush = Flush::No);

// Flushes a folder's entries (a rename in it) to disk, as far as it can.
void sync_folder(const std::filesystem::path& dir);

// Room held on the disk for later: makes `path` (owner-only, never through a
// symbolic link) a file whose first `bytes` are allocated, so that deleting it
// gives them back. A file that holds them already is kept as it is; a new one is
// made only while the file system keeps `keep_free` bytes free beside it. False,
// with nothing left at `path`, when the room could not be held.
bool hold_room(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t keep_free);

// Deletes `path` when it is a regular file larger than `limit` bytes; a link,
// a folder or anything else is left for the caller to refuse. No file is no
// failure. Gives the reason of a failed delete.
Expected<void> remove_if_larger(const std::filesystem::path& path, std::uint64_t limit);

// A file or stream that whole lines are appended to: the log's outputs. Writing
// never raises a signal: a reader of standard output that went away is a failed
// write like any other.
class AppendFile {
public:
    // Standard output, as the process got it; it stays open when this goes.
    static AppendFile standard_output();
    // Opens `path` for appending, creating it owner-only when missing; never
    // through a link ("it is a symbolic link") and never anything but a regular
    // file ("not a regular file"): a FIFO planted there does not hold the start.
    static Expected<AppendFile> open(const std::filesystem::path& path);

    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    // Appends as much of `bytes` as it can at the end; gives how many were
    // written (fewer on a failure: full disk, quota, I/O error, no reader).
    std::size_t append(std::string_view bytes);
    // The size of a file; nothing for a stream.
    std::optional<std::uint64_t> size();
    // Cuts a file back to `size` bytes.
    void truncate(std::uint64_t size);

private:
    // A file descriptor on POSIX, a HANDLE on Windows.
    AppendFile(std::intptr_t handle, bool owned) : m_handle(handle), m_owned(owned) {}
    void close();

    std::intptr_t m_handle;
    bool m_owned;
};

}  // namespace tarvio::files
