/*
 * Builds the sealed world the end-to-end tests run in, and the World fixture that drives it.
 * Before the first test, a global test environment creates the Xvfb whose display becomes DISPLAY,
 * moves the test binary into its own mount and network namespaces, brings up loopback with a
 * second address, and bind-mounts a hosts file and a CA bundle that also trusts the test CA over
 * the system ones. Each World then starts the fake cloud service with a pairing answer, adds a raw
 * print queue, and prepares a home, a runtime directory and the environment for programs it
 * starts. Other members work the program's page through xdotool and ImageMagick, serve jobs as
 * base64 JSON, read the recorded requests, and read the program's SQLite settings read-only.
 */
#include "world.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace tarvio::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTitle = "Tarvio Printer";
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Appends errno's text, so it must be called right after the failing system call, before anything
// else can change errno.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Truncates earlier content; the flush check makes a failed write throw instead of leaving a short
// file that a bind mount would then expose.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// With / made private first, this bind mount is not propagated out of the namespace, so the real
// file outside stays as it was.
void bind_over(const fs::path& source, const char* target) {
    if (::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
        fail(std::string("bind-mounting over ") + target);
    }
}

// The page's geometry (800 x 600 window): the two fields and the button.
constexpr int kCenterX = 400;
// Window-relative y positions; click moves the pointer to (kCenterX, y) inside the window, and
// button_enabled samples the button at x = kCenterX - 200 = 200.
constexpr int kBusinessCodeY = 275;
constexpr int kPairingCodeY = 373;
constexpr int kButtonY = 450;

// Served for every pairing POST; its token is the one the tests pass to save_pairing.
constexpr const char* kPairAnswer =
    R"({"success":true,"device_token":"e2e-device-token-0001","message":"paired"})";

}  // namespace

namespace {
// Created in enter_private_world; world_display dereferences it, so no World can be built before
// the environment's SetUp has run.
std::unique_ptr<Xvfb> g_xvfb;

// Every test of the binary runs in the world; it is entered before any test and
// before a thread of ours exists.
class PrivateWorld : public ::testing::Environment {
public:
    void SetUp() override { enter_private_world(fs::path(TARVIO_E2E_CA_DIR) / "ca.pem"); }
};
// Registered during static initialisation, so gtest calls SetUp once before any test; gtest takes
// ownership of the object.
[[maybe_unused]] const auto* const kWorld = ::testing::AddGlobalTestEnvironment(new PrivateWorld);

}  // namespace

const std::string& world_display() {
    return g_xvfb->display();
}

void enter_private_world(const fs::path& ca_pem) {
    g_xvfb = std::make_unique<Xvfb>();
    // unshare changes only the calling thread's namespaces, which is why this runs before any
    // other thread of the binary exists.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        fail("unshare (needs root)");
    }
    // Our mounts stay ours.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail("making / private");
    }
    // A fresh network namespace has its loopback down; its flags are read, then written back with
    // UP and RUNNING added.
    const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (sock < 0 || ::ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) {
        fail("reading loopback's flags");
    }
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(sock, SIOCSIFFLAGS, &ifr) != 0) {
        fail("bringing loopback up");
    }
    // getaddrinfo's AI_ADDRCONFIG (used by the page's resolver) finds no IPv4 name
    // while 127.0.0.1 is the only address; a second loopback address counts.
    ifreq alias{};
    std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
    // ifr_addr is filled as an IPv4 address; SIOCSIFADDR on the "lo:1" name adds the second
    // address as an alias of loopback.
    auto* address = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    address->sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &address->sin_addr);
    if (::ioctl(sock, SIOCSIFADDR, &alias) != 0) {
        fail("adding 127.0.0.2 to loopback");
    }
    ::close(sock);

    // The mounts keep the files alive once their folder is gone.
    std::string made = (fs::temp_directory_path() / "tarvio-e2e-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, hence the writable buffer from made.data().
    if (::mkdtemp(made.data()) == nullptr) {
        fail("mkdtemp");
    }
    const fs::path dir = made;
    write_file(dir / "hosts", "127.0.0.1 localhost cloud.test\n::1 localhost\n");
    // The system bundle followed by the test CA: clients that trust the system bundle also accept
    // the fake service's certificate.
    write_file(dir / "ca-certificates.crt", read_file(kSystemBundle) + read_file(ca_pem));
    bind_over(dir / "hosts", "/etc/hosts");
    bind_over(dir / "ca-certificates.crt", kSystemBundle);
    fs::remove_all(dir);
}

// The exact bytes a network printer should receive: a fixed prefix, the text with one newline
// added only when it does not already end in one ("a" gets one, "a\n" and "" are handled by the
// same rule), then a fixed trailer.
std::string network_bytes(const std::string& text) {
    std::string bytes = "\x1b@" + text;
    if (text.empty() || text.back() != '\n') {
        bytes += '\n';
    }
    // The NUL is appended as a std::string, since a NUL inside the literal would end it early.
    return bytes + "\x1b\x64\x06\x1d\x56" + std::string(1, '\0');
}

// Unlike network_bytes, no prefix and no added newline, only the same trailer.
std::string queue_bytes(const std::string& text) {
    return text + "\x1b\x64\x06\x1d\x56" + std::string(1, '\0');
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Throws with the service's own error text if the fake service cannot start.
World::World() {
    FakeCloud::Options options;
    options.host = "127.0.0.1";
    options.port = 443;
    options.ca_dir = TARVIO_E2E_CA_DIR;
    options.extra_names = {"cloud.test"};
    options.allow_origin = "tarvio://localhost";
    auto started = FakeCloud::start(options);
    if (!started) {
        throw std::runtime_error(started.error().display());
    }
    cloud = std::move(*started);
    cloud->respond("POST", "/device/printer/pair.php", {.status = 200, .body = kPairAnswer},
                   Repeat::Yes);
    // The queue forwards to cups_printer's host and port.
    cupsd.add_raw_queue(kQueue, cups_printer.host(), cups_printer.port());

    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "run");
    ::chmod((tmp / "run").c_str(), 0700);
    // HOME points into tmp, so the program's database, logs and autostart entry all land under
    // tmp/home.
    env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
           {"HOME", (tmp / "home").string()},
           {"XDG_RUNTIME_DIR", (tmp / "run").string()},
           {"DISPLAY", world_display()},
           {"LANG", "C.UTF-8"},
           {"CUPS_SERVER", cupsd.server()}};
}

World::~World() = default;

std::unique_ptr<Child> World::start_app(const std::string& name,
                                        const std::map<std::string, std::string>& extra,
                                        const fs::path& program) {
    // std::map::insert keeps existing keys, so `extra` can add variables but never override one
    // already in env.
    std::map<std::string, std::string> all = env;
    all.insert(extra.begin(), extra.end());
    return std::make_unique<Child>(std::vector<std::string>{program.string()}, all,
                                   tmp / (name + ".out"), tmp / (name + ".err"));
}

// Seeds the database before the program starts, so it starts already paired; because the table is
// created without IF NOT EXISTS, a second call, or a call after the program made its store,
// throws.
void World::save_pairing(const std::string& token) {
    const fs::path dir = tmp / "home/.local/share/com.tarvio.cloud.print";
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    sqlite3* db = nullptr;
    // The program's own schema for the table; it adds the rest at its start.
    const std::string sql =
        "CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO settings VALUES ('uuid', '3f2b8c1e-5a7d-4e9f-8b6a-1c2d3e4f5a6b'), "
        "('code', '4821'), ('paired', 'true'), ('device_token', '" +
        token + "');";
    const bool saved = sqlite3_open((dir / "agent.db").c_str(), &db) == SQLITE_OK &&
                       sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    // Closed whether or not the open and exec succeeded; sqlite3_close accepts the handle left by
    // a failed open.
    sqlite3_close(db);
    if (!saved) {
        throw std::runtime_error("cannot save the pairing settings");
    }
}

// Returns 0 if the window or the autostart entry is missing after its own 30 s wait, so this can
// take up to 60 s.
unsigned long World::wait_for_page(pid_t pid) {
    unsigned long window = 0;
    const fs::path autostart = tmp / "home/.config/autostart/com.tarvio.cloud.print.desktop";
    if (!wait_until([&] { return (window = x.find_window(pid, kTitle)) != 0; }, 30s) ||
        !wait_until([&] { return fs::exists(autostart); }, 30s)) {
        return 0;
    }
    // The settings arrive right after the first command; let the page draw them.
    std::this_thread::sleep_for(500ms);
    return window;
}

namespace {

// True only for a normal exit with code 0 within 20 s; each call overwrites tool.out and tool.err.
bool run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
         const fs::path& dir) {
    Child child(argv, env, dir / "tool.out", dir / "tool.err");
    const ChildResult result = child.wait(20s);
    return result.exited && result.code == 0;
}

}  // namespace

void World::pair_through_page(unsigned long window) {
    fill_pairing_form(window);
    press_pair_button(window);
}

namespace {

void click(unsigned long window, int y, const std::map<std::string, std::string>& env,
           const fs::path& dir) {
    run({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(kCenterX),
         std::to_string(y), "click", "1"},
        env, dir);
    // Gives the page time to take the click before the next input.
    std::this_thread::sleep_for(150ms);
}

}  // namespace

// After five failed attempts it returns without error, so callers have to check the result
// themselves.
void World::fill_pairing_form(unsigned long window) {
    // Keys that reach the page while it is still busy with a click can get lost:
    // type again until the page takes the codes (its button is enabled). A loaded
    // machine loses more of them.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Whatever a field holds is selected first, so the typing replaces it.
        click(window, kBusinessCodeY, env, tmp.path());
        run({"xdotool", "key", "ctrl+a"}, env, tmp.path());
        run({"xdotool", "type", "--delay", "20", "3f2b8c1e-5a7d-4e9f-8b6a-1c2d3e4f5a6b"}, env,
            tmp.path());
        std::this_thread::sleep_for(300ms);
        click(window, kPairingCodeY, env, tmp.path());
        run({"xdotool", "key", "ctrl+a"}, env, tmp.path());
        run({"xdotool", "type", "--delay", "20", "4821"}, env, tmp.path());
        std::this_thread::sleep_for(300ms);
        if (wait_until([&] { return button_enabled(window); }, 2s)) {
            return;
        }
    }
}

// Samples one pixel of a fresh screenshot: fx scales its red channel from 0..1 to an integer
// 0..255; a pale button at about 170 gives false, anything under 130 counts as enabled.
bool World::button_enabled(unsigned long window) {
    const fs::path png = tmp / "button.png";
    if (!screenshot(window, png)) {
        return false;
    }
    Child probe({"convert", png.string(), "-format",
                 "%[fx:int(255*p{" + std::to_string(kCenterX - 200) + "," +
                     std::to_string(kButtonY) + "}.r)]",
                 "info:"},
                env, tmp / "probe.out", tmp / "probe.err");
    // A tool that fails or times out counts as not enabled.
    if (probe.wait(20s).code != 0) {
        return false;
    }
    // The enabled button is a deep violet; the disabled one a pale one (red ~170).
    return std::atoi(read_file(tmp / "probe.out").c_str()) < 130;
}

void World::press_pair_button(unsigned long window) {
    click(window, kButtonY, env, tmp.path());
}

// Moves the pointer over the button without clicking.
void World::point_at_button(unsigned long window) {
    run({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(kCenterX),
         std::to_string(kButtonY)},
        env, tmp.path());
}

// Crops the root window to the window's geometry; +repage resets the page offset, so pixel (0,0)
// of the PNG is the window's corner, which button_enabled's coordinates rely on.
bool World::screenshot(unsigned long window, const fs::path& png) {
    const Geometry g = x.geometry(window);
    const std::string crop = std::to_string(g.width) + "x" + std::to_string(g.height) + "+" +
                             std::to_string(g.x) + "+" + std::to_string(g.y);
    return run({"import", "-window", "root", "-crop", crop, "+repage", png.string()}, env,
               tmp.path());
}

// Number of pixels differing by more than 5%, or -1 if the tool did not exit or exited above 1.
long World::pixel_difference(const fs::path& a, const fs::path& b) {
    // compare exits 1 when the pictures differ; the count goes to stderr.
    Child child({"compare", "-fuzz", "5%", "-metric", "AE", a.string(), b.string(), "null:"}, env,
                tmp / "compare.out", tmp / "compare.err");
    const ChildResult result = child.wait(20s);
    if (!result.exited || result.code > 1) {
        return -1;
    }
    return std::atol(read_file(tmp / "compare.err").c_str());
}

// Replaces the jobs answer with this list; Repeat::Yes makes every later poll get the same list.
void World::serve_jobs(const std::vector<Job>& jobs) {
    nlohmann::json list = nlohmann::json::array();
    for (const Job& job : jobs) {
        std::string encoded;
        {
            // base64 of the UTF-8 text, standard alphabet with padding.
            static constexpr char kAlphabet[] =
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            const std::string& s = job.text;
            for (std::size_t i = 0; i < s.size(); i += 3) {
                // n is the count of real bytes in this group; missing bytes count as zero, and
                // output positions past n become '='. For "Ma" (n = 2) that gives three alphabet
                // characters and one '=', for one byte two and "==".
                const std::size_t n = std::min<std::size_t>(3, s.size() - i);
                std::uint32_t v = 0;
                for (std::size_t k = 0; k < 3; ++k) {
                    v = (v << 8) | (k < n ? static_cast<unsigned char>(s[i + k]) : 0);
                }
                for (std::size_t k = 0; k < 4; ++k) {
                    encoded += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 0x3F] : '=';
                }
            }
        }
        nlohmann::json item = {{"id", job.id},
                               {"alias", job.alias},
                               {"contentType", "text/plain"},
                               {"base64", encoded},
                               {"copies", job.copies}};
        // ip and port are left out of the item entirely when unset.
        if (job.ip) {
            item["ip"] = *job.ip;
        }
        if (job.port) {
            item["port"] = *job.port;
        }
        list.push_back(item);
    }
    cloud->respond("GET", "/device/printer/jobs.php", {.status = 200, .body = list.dump()},
                   Repeat::Yes);
}

// Bodies of the ack POSTs in the order the service recorded them.
std::vector<std::string> World::acks() const {
    std::vector<std::string> bodies;
    for (const RecordedRequest& r : cloud->requests()) {
        if (r.method == "POST" && r.path == "/device/printer/ack.php") {
            bodies.push_back(r.body);
        }
    }
    return bodies;
}

std::size_t World::job_polls() const {
    std::size_t n = 0;
    for (const RecordedRequest& r : cloud->requests()) {
        n += r.method == "GET" && r.path == "/device/printer/jobs.php";
    }
    return n;
}

namespace {

// Opens the database read-only; conn stays null on failure, and the 5 s busy timeout lets reads
// wait out the program's locks instead of failing at once.
struct Db {
    explicit Db(const fs::path& path) {
        if (sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(conn);
            conn = nullptr;
        } else {
            sqlite3_busy_timeout(conn, 5000);
        }
    }
    ~Db() { sqlite3_close(conn); }
    sqlite3* conn = nullptr;
};

}  // namespace

// nullopt when the database cannot be opened, the query cannot be prepared (as before the table
// exists), or the key has no row.
std::optional<std::string> World::setting(const std::string& key) const {
    Db db(tmp / "home/.local/share/com.tarvio.cloud.print/agent.db");
    sqlite3_stmt* stmt = nullptr;
    if (!db.conn || sqlite3_prepare_v2(db.conn, "SELECT value FROM settings WHERE key = ?1", -1,
                                       &stmt, nullptr) != SQLITE_OK) {
        return std::nullopt;
    }
    // SQLITE_TRANSIENT makes SQLite copy the key before this call returns.
    sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    std::optional<std::string> value;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return value;
}

// -1 when the database, table or count cannot be read.
long World::rows(const std::string& table) const {
    Db db(tmp / "home/.local/share/com.tarvio.cloud.print/agent.db");
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT COUNT(*) FROM " + table;  // our own table names only
    if (!db.conn || sqlite3_prepare_v2(db.conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        return -1;
    }
    const long n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return n;
}

std::string World::log() const {
    return read_file(tmp / "home/.local/state/com.tarvio.cloud.print/logs/Tarvio Printer.log");
}

// The directory comes from the build configuration.
fs::path World::output_dir() const {
    return TARVIO_TEST_OUTPUT_DIR;
}

}  // namespace tarvio::test
