// The XDG base directories and the private folders made in them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop/posix/paths.h"
#include "desktop/posix/test_env.h"
#include "support/posix/file_modes.h"
#include "support/temp_dir.h"

namespace tarvio::desktop {
namespace {
namespace fs = std::filesystem;

TEST(Paths, XdgVariablesThenHome) {
    const char* id = "com.tarvio.cloud.print";
    // An absolute XDG variable wins; otherwise HOME supplies the default: .local/share for data,
    // .local/state/<id>/logs for logs, .cache for cache and .config for config.
    EXPECT_EQ(*data_dir(env_of({{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}), id),
              "/d/com.tarvio.cloud.print");
    EXPECT_EQ(*data_dir(env_of({{"HOME", "/h"}}), id), "/h/.local/share/com.tarvio.cloud.print");
    // Relative values are ignored, as the base-directory rules say.
    EXPECT_EQ(*data_dir(env_of({{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}}), id),
              "/h/.local/share/com.tarvio.cloud.print");
    EXPECT_EQ(*log_dir(env_of({{"HOME", "/h"}}), id),
              "/h/.local/state/com.tarvio.cloud.print/logs");
    EXPECT_EQ(*cache_dir(env_of({{"HOME", "/h"}}), id), "/h/.cache/com.tarvio.cloud.print");
    EXPECT_EQ(*config_home(env_of({{"HOME", "/h"}})), "/h/.config");
    // runtime_dir has no HOME fallback: a relative value gives nullopt rather than an error.
    EXPECT_EQ(runtime_dir(env_of({{"XDG_RUNTIME_DIR", "/run/user/1"}})), fs::path("/run/user/1"));
    EXPECT_EQ(runtime_dir(env_of({{"XDG_RUNTIME_DIR", "run"}})), std::nullopt);
    // No variables, an empty HOME, or only relative values all give the same error.
    for (auto vars : {std::map<std::string, std::string>{},
                      {{"HOME", ""}},
                      {{"HOME", "relative"}, {"XDG_DATA_HOME", "also"}}}) {
        auto dir = data_dir(env_of(vars), id);
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error().display(), "neither XDG_DATA_HOME nor HOME is an absolute path");
    }
}

TEST(Paths, CreatePrivateDir) {
    test::TempDir tmp;
    const fs::path dir = tmp / "a" / "b";
    {
        test::UmaskScope open_to_all(0);
        // Under umask 0 the missing parent "a" is created too, and both come out 0700, so the mode
        // comes from the code.
        ASSERT_TRUE(create_private_dir(dir));
    }
    EXPECT_EQ(test::mode_of(tmp / "a"), 0700u);
    EXPECT_EQ(test::mode_of(dir), 0700u);
    EXPECT_TRUE(create_private_dir(dir));  // already there
    std::ofstream(tmp / "file") << "x";
    // Fails on a path that is a file, and on one whose parent is a file.
    EXPECT_FALSE(create_private_dir(tmp / "file"));
    EXPECT_FALSE(create_private_dir(tmp / "file" / "below"));
}

TEST(Paths, AnExistingPrivateDirIsClosedToOthersButNotThroughALink) {
    test::TempDir tmp;
    fs::create_directories(tmp / "older");
    ::chmod((tmp / "older").c_str(), 0755);  // as an earlier start, or WebKit, left it
    // An existing folder left at 0755 is narrowed to 0700.
    ASSERT_TRUE(create_private_dir(tmp / "older"));
    EXPECT_EQ(test::mode_of(tmp / "older"), 0700u);

    fs::create_directories(tmp / "elsewhere");
    ::chmod((tmp / "elsewhere").c_str(), 0755);
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "linked");
    // Through a symlink the call still succeeds, but the target keeps 0755: the mode is not
    // changed through the link.
    ASSERT_TRUE(create_private_dir(tmp / "linked"));
    EXPECT_EQ(test::mode_of(tmp / "elsewhere"), 0755u);
}

}  // namespace
}  // namespace tarvio::desktop
