// The shell's platform pieces without a display: folders, start at login, the
// window-state file and the single-instance hand-over.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "shell/autostart.h"
#include "shell/paths.h"
#include "shell/single_instance.h"
#include "shell/window_state.h"
#include "support/temp_dir.h"

namespace tarvio::shell {
namespace {
namespace fs = std::filesystem;

Env env_of(std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
}

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Paths, XdgVariablesThenHome) {
    const char* id = "com.tarvio.cloud.print";
    EXPECT_EQ(*data_dir(env_of({{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}), id),
              "/d/com.tarvio.cloud.print");
    EXPECT_EQ(*data_dir(env_of({{"HOME", "/h"}}), id), "/h/.local/share/com.tarvio.cloud.print");
    // Relative values are ignored, as the base-directory rules say.
    EXPECT_EQ(*data_dir(env_of({{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}}), id),
              "/h/.local/share/com.tarvio.cloud.print");
    EXPECT_EQ(*log_dir(env_of({{"HOME", "/h"}}), id),
              "/h/.local/state/com.tarvio.cloud.print/logs");
    EXPECT_EQ(*config_home(env_of({{"HOME", "/h"}})), "/h/.config");
    EXPECT_EQ(runtime_dir(env_of({{"XDG_RUNTIME_DIR", "/run/user/1"}})), fs::path("/run/user/1"));
    EXPECT_EQ(runtime_dir(env_of({{"XDG_RUNTIME_DIR", "run"}})), std::nullopt);
    for (auto vars : {std::map<std::string, std::string>{},
                      {{"HOME", ""}},
                      {{"HOME", "relative"}, {"XDG_DATA_HOME", "also"}}}) {
        auto dir = data_dir(env_of(vars), id);
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error().display(), "neither XDG_DATA_HOME nor HOME is an absolute path");
    }
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(Paths, CreatePrivateDir) {
    test::TempDir tmp;
    const fs::path dir = tmp / "a" / "b";
    {
        test::UmaskScope open_to_all(0);
        ASSERT_TRUE(create_private_dir(dir));
    }
    EXPECT_EQ(mode_of(tmp / "a"), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_TRUE(create_private_dir(dir));  // already there
    std::ofstream(tmp / "file") << "x";
    EXPECT_FALSE(create_private_dir(tmp / "file"));
    EXPECT_FALSE(create_private_dir(tmp / "file" / "below"));
}

TEST(Paths, AnExistingPrivateDirIsClosedToOthersButNotThroughALink) {
    test::TempDir tmp;
    fs::create_directories(tmp / "older");
    ::chmod((tmp / "older").c_str(), 0755);  // as an earlier start, or WebKit, left it
    ASSERT_TRUE(create_private_dir(tmp / "older"));
    EXPECT_EQ(mode_of(tmp / "older"), 0700u);

    fs::create_directories(tmp / "elsewhere");
    ::chmod((tmp / "elsewhere").c_str(), 0755);
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "linked");
    ASSERT_TRUE(create_private_dir(tmp / "linked"));
    EXPECT_EQ(mode_of(tmp / "elsewhere"), 0755u);
}

TEST(Autostart, ExecArgumentQuoting) {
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
    Autostart a(tmp / "config", "com.tarvio.cloud.print", "Tarvio Printer",
                "/opt/Tarvio Printer/tarvio-printer");
    EXPECT_FALSE(a.is_enabled());
    ASSERT_TRUE(a.enable());
    ASSERT_TRUE(a.enable());
    EXPECT_TRUE(a.is_enabled());
    EXPECT_EQ(a.entry_path(), tmp / "config/autostart/com.tarvio.cloud.print.desktop");
    EXPECT_EQ(read(a.entry_path()),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Tarvio Printer\n"
              "Exec=\"/opt/Tarvio Printer/tarvio-printer\"\nTerminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    ASSERT_TRUE(a.disable());
    EXPECT_FALSE(a.is_enabled());
    EXPECT_TRUE(a.disable());  // nothing to remove is fine
}

TEST(Autostart, UnwritableConfigIsAnError) {
    test::TempDir tmp;
    std::ofstream(tmp / "config") << "a file, not a folder";
    Autostart a(tmp / "config", "id", "Name", "/x");
    EXPECT_FALSE(a.enable());
}

// Another program of the user plants links where the two writers put their
// files; whatever the umask, neither link is followed and the files get their
// modes.
TEST(UserFiles, PlantedLinksAreNeverWrittenThroughAndModesIgnoreTheUmask) {
    struct Writer {
        const char* name;
        std::function<Expected<void>(const fs::path& home)> write;
        fs::path file;  // below the home
        mode_t mode;
    };
    const Writer writers[] = {
        {"autostart entry",
         [](const fs::path& home) {
             return Autostart(home / ".config", "com.tarvio.cloud.print", "Tarvio Printer",
                              "/usr/bin/tarvio-printer")
                 .enable();
         },
         ".config/autostart/com.tarvio.cloud.print.desktop", 0644},
        {"window state",
         [](const fs::path& home) {
             WindowStates states;
             states["main"] = WindowState{900, 650, 1, 2, false, true, true, false};
             return write_window_states(home / "data" / kWindowStateFile, states);
         },
         "data/.window-state.json", 0600},
    };
    for (const auto& w : writers) {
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
                test::UmaskScope open_to_all(0);
                const auto written = w.write(home);
                ASSERT_TRUE(written) << written.error().display();
            }
            EXPECT_EQ(read(tmp / "victim"), "precious");
            EXPECT_EQ(mode_of(tmp / "victim"), 0644u);
            EXPECT_EQ(mode_of(file), w.mode);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        }
    }
}

TEST(Autostart, FoldersGetTheirModesWhateverTheUmask) {
    test::TempDir tmp;
    {
        test::UmaskScope open_to_all(0);
        ASSERT_TRUE(Autostart(tmp / "config", "id", "Name", "/x").enable());
    }
    EXPECT_EQ(mode_of(tmp / "config"), 0700u);
    EXPECT_EQ(mode_of(tmp / "config/autostart"), 0755u);
    EXPECT_EQ(mode_of(tmp / "config/autostart/id.desktop"), 0644u);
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
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WindowStateFile, MissingOrBadFilesRestoreNothing) {
    test::TempDir tmp;
    EXPECT_TRUE(read_window_states(tmp / "missing").empty());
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
    for (const auto& c : cases) {
        WindowState s;
        s.x = c.x;
        s.y = c.y;
        s.width = c.width;
        s.height = c.height;
        EXPECT_EQ(position_is_reachable(s, c.monitors), c.reachable) << c.name;
    }
}

TEST(SingleInstance, HandoverMessage) {
    EXPECT_EQ(handover_message("/home/u", {"/usr/bin/t", "--x", "a b"}),
              "/home/u|/usr/bin/t|--x|a b");
    EXPECT_EQ(parse_handover("/home/u|/usr/bin/t|--x"),
              (Handover{"/home/u", {"/usr/bin/t", "--x"}}));
    EXPECT_EQ(parse_handover(""), (Handover{"", {}}));
    EXPECT_EQ(parse_handover("/c|a||b"), (Handover{"/c", {"a", "", "b"}}));
    EXPECT_EQ(parse_handover("/c\xff|a"), (Handover{"/c\xEF\xBF\xBD", {"a"}}));
}

using Role = SingleInstance::Role;
using namespace std::chrono_literals;

// The role of a start; a failed start is a test failure that shows its error.
std::optional<Role> role(Expected<Role> started) {
    if (!started) {
        ADD_FAILURE() << started.error().display();
        return std::nullopt;
    }
    return *started;
}

TEST(SingleInstance, SecondStartHandsOverToTheFirst) {
    test::TempDir tmp;
    SingleInstance first;
    ASSERT_EQ(role(first.start(tmp.path(), {tmp.path()}, "id", "unused")), Role::First);
    ASSERT_GE(first.listen_fd(), 0);
    {
        SingleInstance second;
        EXPECT_EQ(role(second.start(tmp.path(), {tmp.path()}, "id", "/work|/usr/bin/t|--flag")),
                  Role::HandedOver);
        EXPECT_EQ(second.listen_fd(), -1);
    }
    const auto handover = first.accept();
    ASSERT_TRUE(handover);
    EXPECT_EQ(*handover, (Handover{"/work", {"/usr/bin/t", "--flag"}}));
    EXPECT_FALSE(first.accept());  // nothing else waiting
}

// A first instance whose window has closed finishes its last jobs before its
// process ends. A start meanwhile neither hands over (there is no window to raise)
// nor gives up: it waits, and runs once the first has ended.
TEST(SingleInstance, StartWhileTheFirstIsEndingWaitsAndThenRuns) {
    test::TempDir tmp;
    auto first = std::make_unique<SingleInstance>();
    ASSERT_EQ(role(first->start(tmp.path(), {tmp.path()}, "id", "unused")), Role::First);
    first->mark_ending();
    EXPECT_EQ(first->listen_fd(), -1);

    // Still ending when the wait runs out: it stays out.
    {
        SingleInstance early;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(role(early.start(tmp.path(), {tmp.path()}, "id", "m", 0ms, 300ms)),
                  Role::Unreachable);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);  // less one retry pause
    }

    std::atomic<bool> first_gone{false};
    std::optional<Role> second_role;
    bool saw_first_gone = false;
    SingleInstance second;
    std::thread starting([&] {
        second_role = role(second.start(tmp.path(), {tmp.path()}, "id", "m", 0ms, 20s));
        saw_first_gone = first_gone;
    });
    std::this_thread::sleep_for(200ms);  // the second start is waiting by now
    first_gone = true;
    first.reset();
    starting.join();
    EXPECT_EQ(second_role, Role::First);
    EXPECT_TRUE(saw_first_gone) << "ran beside the ending instance";
    EXPECT_GE(second.listen_fd(), 0);
}

// The lock guards the data folder whatever the environment says: a start with a
// runtime folder and one without it (su, sudo -u, ssh), or with one whose socket
// path is too long for sun_path or cannot be bound, find each other.
TEST(SingleInstance, StartsWithDifferentSocketPlacesShareOneLock) {
    test::TempDir tmp;
    const fs::path data = tmp / "data";
    const fs::path run = tmp / "run";
    const fs::path long_run = tmp / std::string(120, 'r');
    fs::create_directories(data);
    fs::create_directories(run);
    fs::create_directories(long_run);
    struct Case {
        const char* name;
        std::vector<fs::path> first_dirs, second_dirs;
        fs::path first_socket;
    };
    const Case cases[] = {
        {"runtime folder, then none", {run, data}, {data}, run / "id.sock"},
        {"none, then a runtime folder", {data}, {run, data}, data / "id.sock"},
        {"runtime folder too long for sun_path", {long_run, data}, {data}, long_run / "id.sock"},
        {"runtime folder missing", {tmp / "missing", data}, {run, data}, data / "id.sock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SingleInstance first;
        ASSERT_EQ(role(first.start(data, c.first_dirs, "id", "")), Role::First);
        EXPECT_EQ(first.socket_path(), c.first_socket);
        ASSERT_GE(first.listen_fd(), 0);
        SingleInstance second;
        EXPECT_EQ(role(second.start(data, c.second_dirs, "id", "/c|x")), Role::HandedOver);
        const auto handover = first.accept();
        ASSERT_TRUE(handover);
        EXPECT_EQ(*handover, (Handover{"/c", {"x"}}));
    }
}

TEST(SingleInstance, AHolderWithoutASocketStillKeepsLaterStartsOut) {
    test::TempDir tmp;
    // Every place refuses the socket: the holder runs without a hand-over.
    std::ofstream(tmp / "file") << "not a folder";
    SingleInstance first;
    ASSERT_EQ(role(first.start(tmp.path(), {tmp / "file", tmp / "missing"}, "id", "")),
              Role::First);
    EXPECT_EQ(first.listen_fd(), -1);
    EXPECT_EQ(first.socket_path(), fs::path());
    SingleInstance second;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(role(second.start(tmp.path(), {tmp.path()}, "id", "/|x")), Role::Unreachable);
    // The record says there is no socket: no need to wait for one.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(second.listen_fd(), -1);
}

TEST(SingleInstance, LockWithoutListenerEndsTheLaterStartAfterAShortWait) {
    test::TempDir tmp;
    // Someone holds the lock but nobody listens where it says (a first instance
    // that hangs, or whose socket was removed).
    SingleInstance first;
    ASSERT_EQ(role(first.start(tmp.path(), {tmp.path()}, "id", "")), Role::First);
    fs::remove(tmp / "id.sock");
    SingleInstance second;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(role(second.start(tmp.path(), {tmp.path()}, "id", "/|x", 300ms)), Role::Unreachable);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    EXPECT_EQ(second.listen_fd(), -1);
}

TEST(SingleInstance, AStartThatWaitsTakesOverWhenTheHolderEnds) {
    test::TempDir tmp;
    auto first = std::make_unique<SingleInstance>();
    ASSERT_EQ(role(first->start(tmp.path(), {tmp.path()}, "id", "")), Role::First);
    fs::remove(tmp / "id.sock");
    std::thread ending([&] {
        std::this_thread::sleep_for(100ms);
        first.reset();
    });
    SingleInstance second;
    EXPECT_EQ(role(second.start(tmp.path(), {tmp.path()}, "id", "/|x", 5s)), Role::First);
    ending.join();
    EXPECT_GE(second.listen_fd(), 0);
}

TEST(SingleInstance, TheLockIsFreedWithItsHolder) {
    test::TempDir tmp;
    {
        SingleInstance first;
        ASSERT_EQ(role(first.start(tmp.path(), {tmp.path()}, "id", "")), Role::First);
    }
    // A socket file and a record left behind do not fool the next start.
    SingleInstance next;
    EXPECT_EQ(role(next.start(tmp.path(), {tmp.path()}, "id", "")), Role::First);
}

TEST(SingleInstance, ALockFileThatCannotBeOpenedIsAnError) {
    test::TempDir tmp;
    fs::create_symlink(tmp / "elsewhere", tmp / "id.lock");
    SingleInstance guard;
    const auto role = guard.start(tmp.path(), {tmp.path()}, "id", "");
    ASSERT_FALSE(role);
    EXPECT_EQ(role.error().display(),
              "opening " + (tmp / "id.lock").string() + ": Too many levels of symbolic links");
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
}

}  // namespace
}  // namespace tarvio::shell
