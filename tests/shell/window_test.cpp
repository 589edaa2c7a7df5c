// The real program in a real window: each test starts its own Xvfb and runs
// tarvio-printer with a private home, in a network namespace of its own so that
// the update check reaches nothing but loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"
#include "x11.h"

namespace tarvio::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Tarvio Printer";

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_tmp / "home");
        fs::create_directories(m_tmp / "run");
        ::chmod((m_tmp / "run").c_str(), 0700);
        m_env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                 {"HOME", (m_tmp / "home").string()},
                 {"XDG_RUNTIME_DIR", (m_tmp / "run").string()},
                 {"DISPLAY", m_xvfb.display()},
                 {"LANG", "C.UTF-8"},
                 // Must not reach the program: they would open inspectors.
                 {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:0"},
                 {"GTK_DEBUG", "interactive"}};
    }

    std::unique_ptr<Child> start(const std::string& name, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {"unshare", ::geteuid() == 0 ? "-n" : "-rn",
                                         TARVIO_PRINTER_EXE};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<Child>(argv, m_env, m_tmp / (name + ".out"),
                                       m_tmp / (name + ".err"));
    }

    // As a launcher would: `script` runs in sh, in namespaces of its own (unshare's
    // `options`), and ends by running the program (`exec "$@"`); `$0` is `arg`.
    std::unique_ptr<Child> start_from(const std::string& name, const std::string& options,
                                      const std::string& script, const std::string& arg = "sh") {
        return std::make_unique<Child>(std::vector<std::string>{"unshare", options, "sh", "-c",
                                                                script, arg, TARVIO_PRINTER_EXE},
                                       m_env, m_tmp / (name + ".out"), m_tmp / (name + ".err"));
    }

    void close_and_expect_exit_zero(Child& app, unsigned long window) {
        m_x.send_delete_window(window);
        const ChildResult result = app.wait(20s);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.code, 0);
    }

    unsigned long wait_for_window(pid_t pid) {
        unsigned long window = 0;
        wait_until([&] { return (window = m_x.find_window(pid, kTitle)) != 0; });
        return window;
    }

    fs::path data_dir() const { return m_tmp / "home/.local/share/com.tarvio.cloud.print"; }
    fs::path log_file() const {
        return m_tmp / "home/.local/state/com.tarvio.cloud.print/logs/Tarvio Printer.log";
    }
    fs::path autostart_entry() const {
        return m_tmp / "home/.config/autostart/com.tarvio.cloud.print.desktop";
    }
    fs::path log_folder() const { return m_tmp / "home/.local/state/com.tarvio.cloud.print/logs"; }

    // Distinct colours in the window's area of a screenshot of the screen.
    int screenshot_colours(const Geometry& g, const fs::path& png) {
        Child shot({"import", "-window", "root", png.string()}, m_env, m_tmp / "import.out",
                   m_tmp / "import.err");
        if (shot.wait(20s).code != 0) {
            return -1;
        }
        const std::string crop = std::to_string(g.width) + "x" + std::to_string(g.height) + "+" +
                                 std::to_string(g.x) + "+" + std::to_string(g.y);
        Child count({"convert", png.string(), "-crop", crop, "-format", "%k", "info:"}, m_env,
                    m_tmp / "count.out", m_tmp / "count.err");
        if (count.wait(20s).code != 0) {
            return -1;
        }
        return std::atoi(read_file(m_tmp / "count.out").c_str());
    }

    static int count(const std::string& text, const std::string& needle) {
        int n = 0;
        for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) {
            ++n;
        }
        return n;
    }

    TempDir m_tmp;
    Xvfb m_xvfb;
    XClient m_x{m_xvfb.display()};
    std::map<std::string, std::string> m_env;
};

TEST_F(Window, OpensRendersTheCommandsArriveAndClosingExitsZero) {
    const auto started = std::chrono::system_clock::now();
    auto app = start("app");
    const unsigned long window = wait_for_window(app->pid());
    ASSERT_NE(window, 0u) << read_file(m_tmp / "app.err");
    const Geometry g = m_x.geometry(window);
    EXPECT_EQ(g.width, 800);
    EXPECT_EQ(g.height, 600);
    EXPECT_EQ(m_x.min_size(window), (std::pair{800, 600}));

    // The page's first command (start at login) reaches the native side.
    ASSERT_TRUE(wait_until([&] { return fs::exists(autostart_entry()); }));
    struct stat st {};
    ASSERT_EQ(::stat(autostart_entry().c_str(), &st), 0);
    const auto first_command = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(first_command - started).count();
    std::printf("start to the page's first command: %lld ms\n", static_cast<long long>(ms));
    RecordProperty("first_command_ms", static_cast<int>(ms));
    EXPECT_NE(read_file(autostart_entry()).find("Exec=\"" TARVIO_PRINTER_EXE "\""),
              std::string::npos);

    // The page renders: more than the background's colour.
    const fs::path png = fs::path(TARVIO_TEST_OUTPUT_DIR) / "window.png";
    EXPECT_TRUE(wait_until([&] { return screenshot_colours(g, png) > 16; }, 30s));
    // The window is all there is on the screen: no inspector of GTK's beside it.
    EXPECT_EQ(m_x.mapped_windows(), std::vector<unsigned long>{window});

    const std::string log = read_file(log_file());
    EXPECT_EQ(count(log, "[tarvio_print][INFO][main/main] DB path: " +
                             (data_dir() / "agent.db").string()),
              1);
    EXPECT_EQ(count(read_file(m_tmp / "app.out"), "DB path: "), 1);

    m_x.send_delete_window(window);
    const ChildResult result = app->wait(20s);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.code, 0);
    const auto state = nlohmann::json::parse(read_file(data_dir() / ".window-state.json"));
    EXPECT_EQ(state["main"]["width"], 800);
    EXPECT_EQ(state["main"]["height"], 600);
    EXPECT_EQ(state["main"]["visible"], true);
}

TEST_F(Window, TheNextStartRestoresTheSavedSize) {
    {
        auto app = start("first");
        const unsigned long window = wait_for_window(app->pid());
        ASSERT_NE(window, 0u);
        // GTK may still have a size request of its own under way and set it again
        // over ours (no window manager arbitrates): resize until the size holds.
        bool held = false;
        for (int attempt = 0; attempt < 10 && !held; ++attempt) {
            m_x.resize(window, 1000, 700);
            std::this_thread::sleep_for(300ms);
            held = m_x.geometry(window).width == 1000 && m_x.geometry(window).height == 700;
        }
        ASSERT_TRUE(held);
        m_x.send_delete_window(window);
        EXPECT_EQ(app->wait(20s).code, 0);
    }
    auto again = start("again");
    const unsigned long window = wait_for_window(again->pid());
    ASSERT_NE(window, 0u);
    const Geometry g = m_x.geometry(window);
    EXPECT_EQ(g.width, 1000);
    EXPECT_EQ(g.height, 700);
    m_x.send_delete_window(window);
    EXPECT_EQ(again->wait(20s).code, 0);
}

// A saved position is restored only where the window can be reached on the
// 1280x1024 screen; elsewhere the system places it. The size is kept either way.
TEST_F(Window, ASavedPositionOffEveryScreenIsNotRestored) {
    struct Case {
        const char* name;
        int x, y;
        bool restored;
    };
    const Case cases[] = {
        {"on the screen", 100, 80, true},
        {"off every screen", 3000, 2000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_tmp / "home");
        fs::create_directories(data_dir());
        ::chmod(data_dir().c_str(), 0700);
        std::ofstream(data_dir() / ".window-state.json") << nlohmann::json{
            {"main",
             {{"width", 900},
              {"height", 650},
              {"x", c.x},
              {"y", c.y},
              {"maximized", false},
              {"visible", true},
              {"decorated", true},
              {"fullscreen", false}}}}.dump();
        auto app = start("app");
        const unsigned long window = wait_for_window(app->pid());
        ASSERT_NE(window, 0u);
        const Geometry g = m_x.geometry(window);
        EXPECT_EQ(g.width, 900);
        EXPECT_EQ(g.height, 650);
        if (c.restored) {
            EXPECT_EQ(g.x, c.x);
            EXPECT_EQ(g.y, c.y);
        } else {
            EXPECT_TRUE(g.x >= 0 && g.y >= 0 && g.x + g.width <= 1280 && g.y + g.height <= 1024)
                << g.x << "," << g.y;
        }
        m_x.send_delete_window(window);
        EXPECT_EQ(app->wait(20s).code, 0);
    }
}

struct SecondStartCase {
    const char* name;
    std::function<void(const fs::path&tmp, std::map<std::string, std::string>&env)> first, second;
};

// The guard must not depend on the environment: a start from the desktop and one
// from su, sudo -u or ssh (no XDG_RUNTIME_DIR) share one agent.db, and a runtime
// folder whose socket path does not fit in sun_path must not switch the guard off.
TEST_F(Window, ASecondStartHandsOverExitsZeroAndTheFirstWindowIsRaised) {
    const auto long_runtime_dir = [](const fs::path& tmp, std::map<std::string, std::string>& env) {
        const fs::path dir =
            tmp / "run-long" / std::string(90 - (tmp / "run-long/").string().size(), 'r');
        fs::create_directories(dir);
        ::chmod(dir.c_str(), 0700);
        env["XDG_RUNTIME_DIR"] = dir.string();
    };
    const auto unchanged = [](const fs::path&, std::map<std::string, std::string>&) {};
    const SecondStartCase cases[] = {
        {"same environment", unchanged, unchanged},
        {"the second without XDG_RUNTIME_DIR", unchanged,
         [](const fs::path&, auto& env) { env.erase("XDG_RUNTIME_DIR"); }},
        {"an XDG_RUNTIME_DIR of 90 characters", long_runtime_dir, long_runtime_dir},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_tmp / "home");
        fs::create_directories(m_tmp / "home");
        const auto env = m_env;
        c.first(m_tmp.path(), m_env);
        auto first = start("first");
        m_env = env;
        const unsigned long window = wait_for_window(first->pid());
        ASSERT_NE(window, 0u);
        // The first instance's start is over: the set-up and the update check
        // (without a network here) have written their lines.
        ASSERT_TRUE(wait_until([&] {
            const std::string log = read_file(log_file());
            return log.find("DB path: ") != std::string::npos &&
                   log.find("updater failed") != std::string::npos;
        }));
        const unsigned long cover = m_x.create_window(0, 0, 1200, 900);
        ASSERT_EQ(m_x.mapped_windows().back(), cover);

        // The first instance has run for an hour: its log is past the start-up limit.
        { std::ofstream(log_file(), std::ios::app) << std::string(50000, 'x') << "\n"; }
        struct stat before {};
        ASSERT_EQ(::stat(log_file().c_str(), &before), 0);

        c.second(m_tmp.path(), m_env);
        auto second = start("second", {"--from", "elsewhere"});
        m_env = env;
        const ChildResult result = second->wait(20s);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.code, 0);
        // Mapped windows only: the web process makes its own unmapped leader
        // window whenever it first opens the display, which may be after the raise.
        EXPECT_TRUE(wait_until([&] { return m_x.mapped_windows().back() == window; }));
        // The second start never opened the store.
        EXPECT_EQ(read_file(m_tmp / "second.out").find("DB path"), std::string::npos);
        EXPECT_EQ(count(read_file(log_file()), "DB path: "), 1);
        // Nor did it apply the start-up rule to the file that the first one writes.
        struct stat after {};
        ASSERT_EQ(::stat(log_file().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(std::distance(fs::directory_iterator(log_folder()), fs::directory_iterator()), 1);

        m_x.send_delete_window(window);
        EXPECT_EQ(first->wait(20s).code, 0);
    }
}

// The process and all its descendants.
std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> pids, todo = {root};
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        pids.push_back(pid);
        std::error_code ec;
        for (const auto& task :
             fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
            std::istringstream children(read_file(task.path() / "children"));
            for (pid_t child = 0; children >> child;) {
                todo.push_back(child);
            }
        }
    }
    return pids;
}

std::string first_line(const fs::path& path) {
    const std::string text = read_file(path);
    return text.substr(0, text.find('\n'));
}

// Resident kilobytes of the mappings whose path holds `name`.
long resident_kb_of(const fs::path& proc, const std::string& name) {
    std::istringstream smaps(read_file(proc / "smaps"));
    long total = 0;
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        const bool header = !line.empty() && line.find(':') > line.find(' ');
        if (header) {
            inside = line.find(name) != std::string::npos;
        } else if (inside && line.starts_with("Rss:")) {
            total += std::stol(line.substr(4));
        }
    }
    return total;
}

TEST_F(Window, IdleWakeUpsJitAndUnusedLibrariesAreLeftOut) {
    auto app = start("app");
    const unsigned long window = wait_for_window(app->pid());
    ASSERT_NE(window, 0u) << read_file(m_tmp / "app.err");
    ASSERT_TRUE(wait_until([&] { return fs::exists(autostart_entry()); }));  // the page runs

    // WebKit's memory monitor ("MemoryPressureMonitor", named by its last 15
    // letters) would wake our process every few seconds; with the DMA-BUF renderer
    // our process would also start Mesa's software rasteriser threads (llvmpipe-N).
    const fs::path own = fs::path("/proc") / std::to_string(app->pid());
    for (const auto& task : fs::directory_iterator(own / "task")) {
        const std::string name = first_line(task.path() / "comm");
        EXPECT_EQ(name.find("PressureMonitor"), std::string::npos);
        EXPECT_FALSE(name.starts_with("llvmpipe")) << name;
    }
    // The web process was started after the switches were set, so it has them too.
    std::string web_environment;
    pid_t web_pid = 0;
    for (const pid_t pid : process_tree(app->pid())) {
        const fs::path proc = fs::path("/proc") / std::to_string(pid);
        if (first_line(proc / "comm") == "WebKitWebProces") {
            web_environment = read_file(proc / "environ");
            web_pid = pid;
        }
    }
    ASSERT_FALSE(web_environment.empty());
    for (const char* variable : {"WEBKIT_DISABLE_DMABUF_RENDERER=1",
                                 "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR=1", "JSC_useJIT=false"}) {
        EXPECT_NE(web_environment.find(std::string(variable) + '\0'), std::string::npos)
            << variable;
    }
    // libcurl is opened by the update check at start, GnuTLS with it; libcups only
    // when a spooler job prints. GnuTLS's set-up, which the program skips, would
    // touch some 1.1 MB of the library's own pages; skipped, about 0.36 MB are.
    EXPECT_TRUE(wait_until(
        [&] { return read_file(own / "maps").find("/libcurl.so.4") != std::string::npos; }));
    EXPECT_EQ(read_file(own / "maps").find("/libcups.so.2"), std::string::npos);
    const long gnutls_kb = resident_kb_of(own, "/libgnutls.so.30");
    EXPECT_GT(gnutls_kb, 0);
    EXPECT_LT(gnutls_kb, 700);
    // With its JIT, JavaScriptCore maps a gigabyte writable and executable at once.
    std::istringstream maps(read_file(fs::path("/proc") / std::to_string(web_pid) / "maps"));
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, permissions;
        fields >> range >> permissions;
        EXPECT_FALSE(permissions.find('w') != std::string::npos &&
                     permissions.find('x') != std::string::npos)
            << line;
    }

    m_x.send_delete_window(window);
    EXPECT_EQ(app->wait(20s).code, 0);
}

TEST_F(Window, AStartUnderUmaskZeroGivesEveryFolderAndFileItsOwnMode) {
    auto app = start_from("app", "-n", "umask 000; exec \"$@\"");
    const unsigned long window = wait_for_window(app->pid());
    ASSERT_NE(window, 0u) << read_file(m_tmp / "app.err");
    ASSERT_TRUE(wait_until([&] { return fs::exists(autostart_entry()); }));
    close_and_expect_exit_zero(*app, window);

    const std::pair<const char*, mode_t> expected[] = {
        {".local", 0700},
        {".local/share", 0700},
        {".local/share/com.tarvio.cloud.print", 0700},
        {".local/share/com.tarvio.cloud.print/agent.db", 0600},
        {".local/share/com.tarvio.cloud.print/.window-state.json", 0600},
        {".local/state", 0700},
        {".local/state/com.tarvio.cloud.print", 0700},
        {".local/state/com.tarvio.cloud.print/logs", 0700},
        {".local/state/com.tarvio.cloud.print/logs/Tarvio Printer.log", 0600},
        {".config", 0700},
        {".config/autostart", 0755},
        {".config/autostart/com.tarvio.cloud.print.desktop", 0644},
        {".cache", 0700},
        {".cache/com.tarvio.cloud.print", 0700},
    };
    for (const auto& [path, mode] : expected) {
        struct stat st {};
        ASSERT_EQ(::lstat((m_tmp / "home" / path).c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }
}

TEST_F(Window, StandardOutputClosedAtStartGetsNoLineIntoTheLogFile) {
    auto app = start_from("app", "-n", "exec \"$@\" >&-");
    const unsigned long window = wait_for_window(app->pid());
    ASSERT_NE(window, 0u) << read_file(m_tmp / "app.err");
    ASSERT_TRUE(wait_until([&] { return count(read_file(log_file()), "DB path: ") > 0; }));
    close_and_expect_exit_zero(*app, window);
    EXPECT_EQ(count(read_file(log_file()), "DB path: "), 1);
}

// The log folder on a 64 KiB tmpfs, full before the program starts, in a mount
// namespace of the program's own: its log lines are lost, not the program.
TEST_F(Window, AFullLogDiskCostsLinesNotTheProgram) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    fs::create_directories(log_folder());
    auto app = start_from("app", "-mn",
                          "mount -t tmpfs -o size=64k tmpfs \"$0\" && "
                          "{ head -c 1048576 /dev/zero > \"$0/fill\" 2>/dev/null; exec \"$@\"; }",
                          log_folder().string());
    const unsigned long window = wait_for_window(app->pid());
    ASSERT_NE(window, 0u) << read_file(m_tmp / "app.err");
    // Lines keep going to standard output.
    ASSERT_TRUE(wait_until([&] { return count(read_file(m_tmp / "app.out"), "DB path: ") > 0; }));
    const fs::path inside =
        fs::path("/proc") / std::to_string(app->pid()) / "root" / log_folder().relative_path();
    EXPECT_TRUE(fs::exists(inside / "fill"));
    EXPECT_TRUE(fs::exists(inside / "Tarvio Printer.log"));
    close_and_expect_exit_zero(*app, window);
}

struct FatalCase {
    const char* name;
    std::function<void(const fs::path& home, std::map<std::string, std::string>& env)> arrange;
    std::string message;
};

TEST_F(Window, FatalStartUpErrorsExit101WithTheirMessageOnStandardError) {
    const FatalCase cases[] = {
        {"agent.db is not a database",
         [](const fs::path& home, auto&) {
             fs::create_directories(home / ".local/share/com.tarvio.cloud.print");
             std::ofstream(home / ".local/share/com.tarvio.cloud.print/agent.db")
                 << std::string(8192, 'x');
         },
         "db open: file is not a database"},
        {"a file where the data directory goes",
         [](const fs::path& home, auto&) {
             fs::create_directories(home / ".local/share");
             std::ofstream(home / ".local/share/com.tarvio.cloud.print") << "in the way";
         },
         "db open: unable to open database file"},
        {"no data directory",
         [](const fs::path& home, auto& env) {
             env.erase("HOME");
             env["XDG_STATE_HOME"] = (home / "state").string();
         },
         "app data dir: neither XDG_DATA_HOME nor HOME is an absolute path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_tmp / "home");
        fs::create_directories(m_tmp / "home");
        auto env = m_env;
        c.arrange(m_tmp / "home", m_env);
        auto app = start("fatal");
        m_env = env;
        const ChildResult result = app->wait(30s);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.code, 101);
        EXPECT_NE(read_file(m_tmp / "fatal.err").find(c.message + "\n"), std::string::npos)
            << read_file(m_tmp / "fatal.err");
        EXPECT_EQ(read_file(m_tmp / "fatal.out").find(c.message), std::string::npos);
    }
}

}  // namespace
}  // namespace tarvio::test
