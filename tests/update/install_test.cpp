/*
 * Tests install_executable. A success must replace the file through a rename, which gives it a new
 * inode, mode 0755 and a program that runs, with no temporary file left behind. A failure, whether
 * at the rename or at creating the temporary file, must leave the directory as it was and name the
 * step that failed.
 */
#include "update/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "signing.h"
#include "support/temp_dir.h"

namespace tarvio::update {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
    std::string s = test::read_file(p);
    return {s.begin(), s.end()};
}

TEST(Install, ReplacesTheExecutableWithARunnableFile) {
    tarvio::test::TempDir dir;
    const fs::path installed = dir / "tarvio-printer";
    fs::copy_file("/bin/true", installed);
    ASSERT_EQ(test::run_program({installed.string()}), 0);
    struct stat before {};
    ASSERT_EQ(::stat(installed.c_str(), &before), 0);

    const auto package = file_bytes("/bin/false");
    auto r = install_executable(installed, package);
    ASSERT_TRUE(r) << r.error().display();

    EXPECT_EQ(file_bytes(installed), package);
    struct stat after {};
    ASSERT_EQ(::stat(installed.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "renamed over, not rewritten in place";
    EXPECT_EQ(after.st_mode & 0777, 0755u);
    // /bin/false exits 1 where /bin/true exits 0, so the status shows which program is installed.
    EXPECT_EQ(test::run_program({installed.string()}), 1) << "the new program runs";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "no temporary file is left";
}

TEST(Install, FailureLeavesNoTemporaryFile) {
    tarvio::test::TempDir dir;
    const fs::path target = dir / "tarvio-printer";
    fs::create_directory(target);  // a file cannot be renamed over a directory
    auto r = install_executable(target, file_bytes("/bin/true"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "replacing " + target.string());
    EXPECT_TRUE(fs::is_directory(target));
    // Only the directory at the target remains, so the temporary file was removed after the failed
    // rename.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // The parent directory does not exist, so the first step, creating the temporary file, fails.
    auto missing = install_executable(dir / "no-such-dir" / "tarvio-printer", {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().outermost().starts_with("creating ")) << missing.error().display();
}

}  // namespace
}  // namespace tarvio::update
