// Folders and files in the user's own folders, made without trusting what may
// already lie there: modes that do not depend on the process umask, no symbolic
// link followed where we write, and whole files put in place by a rename.
//
//   TRY(files::create_dirs(home / ".config/autostart", 0755));  // ~/.config gets 0700
//   TRY(files::replace_file(entry, text, 0644));
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace tarvio::files {

// Creates `dir` with its missing parents. A folder created here gets exactly
// `mode` when it is `dir` itself and 0700 when it is a parent (what the XDG
// base-directory rules ask of the user's folders), whatever the umask. An
// existing folder keeps its mode. Gives "creating {folder}: {reason}" for the
// first step that failed, also when something other than a folder is in the way.
Expected<void> create_dirs(const std::filesystem::path& dir, mode_t mode);

// Takes group and other access away from a regular file or a folder that was
// made open to them before (by an older version, by hand, under another umask)
// and grants nothing. A symbolic link is left alone and its target untouched;
// so is anything whose mode cannot be changed. Never opens the file, so that no
// POSIX lock that this process holds on it is dropped.
void drop_group_and_other_access(const std::filesystem::path& path);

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
Expected<void> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                            Flush flush = Flush::No);

// Flushes a folder's entries (a rename in it) to disk, as far as it can.
void sync_folder(const std::filesystem::path& dir);

// Room held on the disk for later: makes `path` (owner-only, never through a
// symbolic link) a file whose first `bytes` are allocated, so that deleting it
// gives them back. A file that holds them already is kept as it is; a new one is
// made only while the file system keeps `keep_free` bytes free beside it. False,
// with nothing left at `path`, when the room could not be held.
bool hold_room(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t keep_free);

}  // namespace tarvio::files
