// The files seam on both platforms: whole files replaced, folders made with their
// parents, room held on the disk, and paths met as UTF-8 text.
#include "common/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/temp_dir.h"

namespace tarvio::files {
namespace {
namespace fs = std::filesystem;

// Binary mode keeps CR, LF and NUL bytes as written, so the byte-exact cases below compare truly.
// A file that cannot be opened reads as an empty string.
std::string file_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Our own temporary files are named ".{name}.{random}".
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        // Each name goes through utf8_path, so the listing is UTF-8 text. A temporary file left
        // behind would appear here next to the real name.
        names.push_back(*utf8_path(entry.path().filename()));
    }
    // Sorted because directory iteration order is unspecified.
    std::sort(names.begin(), names.end());
    return names;
}

// A name with non-ASCII characters is created through path_from_utf8, listed back as the same
// text, and survives the round trip path_from_utf8 then utf8_path.
TEST(Files, PathsMeetTextAsUtf8) {
    test::TempDir dir;
    const std::string name = "Yazıcı ğüşöç İ ✓.txt";
    const fs::path path = dir / path_from_utf8(name);
    ASSERT_TRUE(replace_file(path, "x", 0600));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
    EXPECT_EQ(utf8_path(path_from_utf8(name)), name);
}

// Each case gets a fresh folder. Afterwards the file must hold exactly the new bytes and be the
// only entry, so no temporary file may remain.
TEST(Files, ReplaceFilePutsTheWholeNewFileInPlaceAndLeavesNothingElse) {
    struct Case {
        const char* name;
        std::string before;  // empty: no file there yet
        std::string bytes;
        Flush flush;
    };
    const Case cases[] = {
        {"new file", "", "first", Flush::No},
        {"over an older file", "old and longer", "new", Flush::No},
        {"flushed", "old", std::string(300000, 'z'), Flush::Yes},
        {"empty", "old", "", Flush::No},
        {"bytes as they are", "", std::string("a\r\nb\n\0c", 7), Flush::No},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path path = dir / "window-state.json";
        // An empty `before` means no file is written first, so the "empty" case needs "old" there
        // in order to test replacing a file with zero bytes.
        if (!c.before.empty()) {
            std::ofstream(path, std::ios::binary) << c.before;
        }
        const auto replaced = replace_file(path, c.bytes, 0600, c.flush);
        // On failure the whole error chain is printed, not just a false result.
        ASSERT_TRUE(replaced) << replaced.error().display();
        EXPECT_EQ(file_text(path), c.bytes);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"window-state.json"});
    }
}

// The parent folder does not exist, so creating the temporary file inside it fails. That file's
// path starts with dir/absent, which the outermost context must name.
TEST(Files, ReplaceFileIntoAMissingFolderNamesTheTemporaryFile) {
    test::TempDir dir;
    const auto replaced = replace_file(dir / "absent" / "f.json", "x", 0600);
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(replaced.error().outermost().starts_with("creating " + *utf8_path(dir / "absent")))
        << replaced.error().display();
}

TEST(Files, CreateDirsMakesTheParentsAndRefusesAFileInTheWay) {
    test::TempDir dir;
    // Three levels are missing here, so the parents must be made as well as the last folder.
    ASSERT_TRUE(create_dirs(dir / "a" / "b" / "logs", 0700));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "logs"));
    ASSERT_TRUE(create_dirs(dir / "a" / "b" / "logs", 0700)) << "an existing folder is fine";

    std::ofstream(dir / "file") << "x";
    // Two cases with the same expected prefix: the regular file itself where a folder is wanted,
    // and a folder asked for beneath that file.
    for (const fs::path& wanted : {dir / "file", dir / "file" / "logs"}) {
        const auto made = create_dirs(wanted, 0700);
        ASSERT_FALSE(made) << wanted;
        // The file itself, or the first name that cannot be under it.
        EXPECT_TRUE(made.error().outermost().starts_with("creating " + *utf8_path(dir / "file")))
            << made.error().display();
    }
}

// The third argument decides whether the file is made. With 2^62 the call fails and leaves nothing
// behind; with 1 MiB it makes a 1 MiB file. A later call with 2^62 still succeeds because the file
// already exists, and the size stays the same.
TEST(Files, HoldRoomMakesTheFileOnceAndOnlyWhileTheDiskHasRoomBesideIt) {
    test::TempDir dir;
    const fs::path reserve = dir / "agent.db.reserve";
    // 1024 * 1024 = 1048576 bytes.
    constexpr std::uint64_t kBytes = 1024 * 1024;
    // More than any disk has free: nothing is held, and nothing is left.
    EXPECT_FALSE(hold_room(reserve, kBytes, std::uint64_t{1} << 62));
    EXPECT_FALSE(fs::exists(reserve));

    ASSERT_TRUE(hold_room(reserve, kBytes, kBytes));
    EXPECT_EQ(fs::file_size(reserve), kBytes);
    // Held already: kept, whatever the disk has free now.
    EXPECT_TRUE(hold_room(reserve, kBytes, std::uint64_t{1} << 62));
    EXPECT_EQ(fs::file_size(reserve), kBytes);
}

// With a limit of 100, the 100-byte file stays and the 101-byte one goes. The folder and the
// missing name are left alone, and every call still reports success.
TEST(Files, RemoveIfLargerDeletesOnlyARegularFileAboveTheLimit) {
    test::TempDir dir;
    std::ofstream(dir / "at-limit", std::ios::binary) << std::string(100, 'x');
    std::ofstream(dir / "over", std::ios::binary) << std::string(101, 'x');
    fs::create_directory(dir / "folder");
    for (const char* name : {"at-limit", "over", "folder", "absent"}) {
        EXPECT_TRUE(remove_if_larger(dir / name, 100)) << name;
    }
    // The extra parentheses keep the comma in the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"at-limit", "folder"}));
}

}  // namespace
}  // namespace tarvio::files
