// The XDG autostart entry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop/posix/autostart.h"
#include "desktop/posix/test_env.h"
#include "support/posix/file_modes.h"
#include "support/temp_dir.h"

namespace tarvio::desktop {
namespace {
namespace fs = std::filesystem;

TEST(Autostart, ExecArgumentQuoting) {
    // Each path is wrapped in double quotes. A single backslash gains an escape inside the quotes
    // and becomes two, then the string escape doubles both to four. A % is doubled to %%, and a
    // newline comes out as the two characters \n.
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin/tarvio-printer", R"("/usr/bin/tarvio-printer")"},
        {"/opt/Tarvio Printer/tarvio-printer", R"("/opt/Tarvio Printer/tarvio-printer")"},
        // " ` $ \ get a backslash inside the quotes; then every backslash is
        // doubled by the string-value escape.
        {"/a\"b", R"("/a\\"b")"},
        {"/a$HOME", R"("/a\\$HOME")"},
        {"/a`x`", R"("/a\\`x\\`")"},
        {"/a\\b", R"("/a\\\\b")"},
        {"/100%/x", R"("/100%%/x")"},
        {"/a\nb", R"("/a\nb")"},
    };
    for (const auto& [path, exec] : cases) {
        EXPECT_EQ(desktop_exec_argument(path), exec) << path;
    }
}

TEST(Autostart, EnableTwiceDisableAndState) {
    test::TempDir tmp;
    const Env env = env_of({{"XDG_CONFIG_HOME", (tmp / "config").string()}, {"HOME", "/h"}});
    const AutostartEntry entry{"com.tarvio.cloud.print", "Tarvio Printer",
                               "/opt/Tarvio Printer/tarvio-printer"};
    const fs::path file = tmp / "config/autostart/com.tarvio.cloud.print.desktop";
    // XDG_CONFIG_HOME is absolute, so it wins over HOME, and the entry lands at
    // <config>/autostart/<id>.desktop.
    EXPECT_EQ(*autostart_entry_path(env, entry), file);
    EXPECT_FALSE(*autostart_enabled(env, entry));
    ASSERT_TRUE(enable_autostart(env, entry));
    // A second enable on an existing entry succeeds too. The text checked below is the whole file,
    // so nothing was appended.
    ASSERT_TRUE(enable_autostart(env, entry));
    EXPECT_TRUE(*autostart_enabled(env, entry));
    EXPECT_EQ(test::read_text(file),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Tarvio Printer\n"
              "Exec=\"/opt/Tarvio Printer/tarvio-printer\"\nTerminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    ASSERT_TRUE(disable_autostart(env, entry));
    EXPECT_FALSE(*autostart_enabled(env, entry));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(disable_autostart(env, entry));  // nothing to remove is fine
}

TEST(Autostart, UnwritableOrUnnamedConfigIsAnError) {
    test::TempDir tmp;
    // A file sits where the config folder would be, so no autostart folder can be made under it.
    std::ofstream(tmp / "config") << "a file, not a folder";
    const AutostartEntry entry{"id", "Name", "/x"};
    EXPECT_FALSE(enable_autostart(env_of({{"XDG_CONFIG_HOME", (tmp / "config").string()}}), entry));
    for (const auto& step : {enable_autostart, disable_autostart}) {
        // With neither variable set, both steps fail with the same message, and autostart_enabled
        // below returns an error rather than false.
        const auto done = step(env_of({}), entry);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().display(), "neither XDG_CONFIG_HOME nor HOME is an absolute path");
    }
    EXPECT_FALSE(autostart_enabled(env_of({}), entry));
}

TEST(Autostart, FoldersGetTheirModesWhateverTheUmask) {
    test::TempDir tmp;
    {
        // With umask 0 nothing is masked off, so the modes checked after this scope must be set by
        // the code itself: 0700 for the config home, 0755 for autostart and 0644 for the entry.
        test::UmaskScope open_to_all(0);
        ASSERT_TRUE(enable_autostart(env_of({{"XDG_CONFIG_HOME", (tmp / "config").string()}}),
                                     AutostartEntry{"id", "Name", "/x"}));
    }
    EXPECT_EQ(test::mode_of(tmp / "config"), 0700u);
    EXPECT_EQ(test::mode_of(tmp / "config/autostart"), 0755u);
    EXPECT_EQ(test::mode_of(tmp / "config/autostart/id.desktop"), 0644u);
}

}  // namespace
}  // namespace tarvio::desktop
