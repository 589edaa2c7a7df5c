// The shell's pieces without a display: the window-state file and the files that
// the shell writes into the user's folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>

#include "desktop/autostart.h"
#include "shell/window_state.h"
#include "support/posix/file_modes.h"
#include "support/temp_dir.h"

namespace tarvio::shell {
namespace {
namespace fs = std::filesystem;

// Another program of the user plants links where the two writers put their
// files; whatever the umask, neither link is followed and the files get their
// modes.
TEST(UserFiles, PlantedLinksAreNeverWrittenThroughAndModesIgnoreTheUmask) {
    // Pairs each writer with the file it creates below the home folder and the mode that file must
    // end up with.
    struct Writer {
        const char* name;
        std::function<Expected<void>(const fs::path& home)> write;
        fs::path file;  // below the home
        mode_t mode;
    };
    const Writer writers[] = {
        {"autostart entry",
         [](const fs::path& home) {
             // Only HOME is answered, so the autostart entry resolves to home/.config/autostart.
             const desktop::Env env = [home](const char* name) -> std::optional<std::string> {
                 return std::string_view(name) == "HOME" ? std::optional(home.string())
                                                         : std::nullopt;
             };
             return desktop::enable_autostart(
                 env, {"com.tarvio.cloud.print", "Tarvio Printer", "/usr/bin/tarvio-printer"});
         },
         ".config/autostart/com.tarvio.cloud.print.desktop", 0644},
        {"window state",
         [](const fs::path& home) {
             WindowStates states;
             // The fields are width 900, height 650, x 1 and y 2, followed by four flags, in the
             // same order as the JSON test below.
             states["main"] = WindowState{900, 650, 1, 2, false, true, true, false};
             return write_window_states(home / "data" / kWindowStateFile, states);
         },
         "data/.window-state.json", 0600},
    };
    for (const auto& w : writers) {
        // Each writer is tried twice: once with the link planted at the final name plus ".tmp",
        // and once with it at the final name itself.
        for (const char* planted : {".tmp", ""}) {
            SCOPED_TRACE(std::string(w.name) + ", link at the name + \"" + planted + "\"");
            test::TempDir tmp;
            const fs::path home = tmp / "home";
            const fs::path file = home / w.file;
            fs::create_directories(file.parent_path());
            std::ofstream(tmp / "victim") << "precious";
            ::chmod((tmp / "victim").c_str(), 0644);
            fs::create_symlink(tmp / "victim", file.string() + planted);
            {
                // With the umask at 0, nothing is masked off, so the expected modes can only come
                // from the writer itself.
                test::UmaskScope open_to_all(0);
                const auto written = w.write(home);
                ASSERT_TRUE(written) << written.error().display();
            }
            EXPECT_EQ(test::read_text(tmp / "victim"), "precious");
            EXPECT_EQ(test::mode_of(tmp / "victim"), 0644u);
            EXPECT_EQ(test::mode_of(file), w.mode);
            // symlink_status does not follow links, so this checks that the planted link was
            // replaced by a regular file.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        }
    }
}

TEST(WindowStateFile, RoundTrip) {
    test::TempDir tmp;
    const fs::path file = tmp / kWindowStateFile;
    WindowStates states;
    states["main"] = WindowState{1024, 700, 40, -20, true, true, false, false};
    ASSERT_TRUE(write_window_states(file, states));
    EXPECT_EQ(read_window_states(file), states);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask removes the file-type bits and keeps only the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WindowStateFile, MissingOrBadFilesRestoreNothing) {
    test::TempDir tmp;
    EXPECT_TRUE(read_window_states(tmp / "missing").empty());
    // Each case pairs a file's text with the number of entries that read_window_states should
    // return. Malformed, zero-sized, oversized or wrongly typed entries are dropped. In the last
    // case, the valid main entry is kept and the non-object "other" entry is skipped, giving 1.
    const std::pair<const char*, std::size_t> cases[] = {
        {"not json", 0},
        {"[]", 0},
        {R"({"main":5})", 0},
        {R"({"main":{"width":800}})", 0},
        {R"({"main":{"width":0,"height":600,"x":0,"y":0}})", 0},
        {R"({"main":{"width":99999999,"height":600,"x":0,"y":0}})", 0},
        {R"({"main":{"width":"800","height":600,"x":0,"y":0}})", 0},
        {R"({"main":{"width":900,"height":650,"x":1,"y":2},"other":3})", 1},
    };
    for (const auto& [text, count] : cases) {
        std::ofstream(tmp / "f", std::ios::trunc) << text;
        EXPECT_EQ(read_window_states(tmp / "f").size(), count) << text;
    }
    // The file still holds the text of the last case, which has one valid entry.
    const auto states = read_window_states(tmp / "f");
    EXPECT_EQ(states.at("main"), (WindowState{900, 650, 1, 2, false, true, true, false}));
}

TEST(WindowPosition, RestoredOnlyWhereTheUserCanReachTheWindow) {
    const ScreenArea one[] = {{0, 0, 1280, 1024}};
    // A second monitor to the right, lower and smaller.
    const ScreenArea two[] = {{0, 0, 1920, 1080}, {1920, 200, 1280, 800}};
    struct Case {
        const char* name;
        std::span<const ScreenArea> monitors;
        int x, y, width, height;
        bool reachable;
    };
    // Worked examples on the 1280-wide screen: x = -600 with width 800 leaves 200 px visible,
    // which counts as reachable, while x = -750 leaves only 50 px and x = 1250 leaves 30 px, which
    // do not. At the bottom, y = 984 leaves 40 px visible and counts, while y = 1000 leaves 24 px
    // and does not. A 20x20 window placed wholly on the screen counts even at x = 1250.
    const Case cases[] = {
        {"inside", one, 100, 80, 800, 600, true},
        {"top-left corner", one, 0, 0, 800, 600, true},
        {"off every screen", one, 3000, 2000, 800, 600, false},
        {"right of the screen", one, 1280, 100, 800, 600, false},
        {"only a sliver on the right edge", one, 1250, 100, 800, 600, false},
        {"partly off to the left, title bar reachable", one, -600, 100, 800, 600, true},
        {"only a sliver on the left edge", one, -750, 100, 800, 600, false},
        {"title bar above the screen", one, 100, -20, 800, 600, false},
        {"title bar at the bottom edge", one, 100, 984, 800, 600, true},
        {"title bar below the bottom edge", one, 100, 1000, 800, 600, false},
        {"larger than the screen", one, 0, 0, 3000, 2000, true},
        {"small window inside", one, 1250, 1000, 20, 20, true},
        {"on the second monitor", two, 2000, 300, 800, 600, true},
        {"where the second monitor is not (above it)", two, 2000, 100, 800, 600, false},
        {"no monitor at all", {}, 100, 80, 800, 600, false},
    };
    // Only the position and size are set; the flags keep their default values.
    for (const auto& c : cases) {
        WindowState s;
        s.x = c.x;
        s.y = c.y;
        s.width = c.width;
        s.height = c.height;
        EXPECT_EQ(position_is_reachable(s, c.monitors), c.reachable) << c.name;
    }
}

}  // namespace
}  // namespace tarvio::shell
