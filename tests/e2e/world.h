// The world the end-to-end tests run the real program in: a private network and
// mount namespace in which cloud.test names 127.0.0.1 and the system's CA bundle
// also holds the build's test CA; there, the fake cloud service on cloud.test:443,
// two fake network printers, a private cupsd with a raw queue and an Xvfb.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_cloud/fake_cloud.h"
#include "support/fake_printer.h"
#include "support/private_cupsd.h"
#include "support/temp_dir.h"
#include "x11.h"

namespace tarvio::test {

// Starts the process's Xvfb, then moves this process (and so everything it starts
// later) into a network and mount namespace of its own: loopback up, /etc/hosts
// with cloud.test, and the system CA bundle with `ca_pem` appended, both
// bind-mounted. Must be called while the process has one thread. Needs root.
//
// The Xvfb stays in the machine's network namespace: there its display number is
// really free. (Inside, its abstract socket would not collide with another test's,
// and two servers would share one /tmp/.X11-unix socket file, which WebKit's
// sandboxed web process uses.)
void enter_private_world(const std::filesystem::path& ca_pem);
// The display of that Xvfb.
const std::string& world_display();

struct Job {
    std::uint64_t id = 0;
    std::string text;
    std::optional<std::string> ip{};
    std::optional<std::uint16_t> port{};
    std::string alias = "kitchen";
    std::uint32_t copies = 1;
};

// What a network printer receives for `text` once folded, and what a spooler queue
// receives.
std::string network_bytes(const std::string& folded_text);
std::string queue_bytes(const std::string& folded_text);

class World {
public:
    static constexpr const char* kQueue = "kitchen";

    World();
    ~World();

    // The program (by default the build's end-to-end program) with the world's
    // HOME, XDG, DISPLAY and CUPS_SERVER, and `extra`.
    std::unique_ptr<Child> start_app(const std::string& name,
                                     const std::map<std::string, std::string>& extra = {},
                                     const std::filesystem::path& program = TARVIO_PRINTER_EXE);
    // Stores the settings of a paired device, as the page saves them, before the
    // program's first start: its page then starts the workers by itself.
    void save_pairing(const std::string& token);
    // The program's window once its page has run its first command, or 0.
    unsigned long wait_for_page(pid_t pid);
    // Types the codes into the page's fields and presses its button, as a user would.
    void pair_through_page(unsigned long window);
    void fill_pairing_form(unsigned long window);
    void press_pair_button(unsigned long window);
    // The page's pairing button is drawn enabled (both codes are valid).
    bool button_enabled(unsigned long window);
    // Moves the pointer to the page's button without pressing it.
    void point_at_button(unsigned long window);
    // A screenshot of the window's area, or false.
    bool screenshot(unsigned long window, const std::filesystem::path& png);
    // Pixels that differ between two screenshots (a few levels of fuzz), or -1.
    long pixel_difference(const std::filesystem::path& a, const std::filesystem::path& b);

    // The jobs endpoint's answer from now on.
    void serve_jobs(const std::vector<Job>& jobs);
    // Bodies of the acknowledgements received so far ("id=N").
    std::vector<std::string> acks() const;
    std::size_t job_polls() const;

    // Reads of the program's store, through a connection of our own.
    std::optional<std::string> setting(const std::string& key) const;
    long rows(const std::string& table) const;

    std::string log() const;
    std::filesystem::path output_dir() const;

    TempDir tmp;
    XClient x{world_display()};
    std::unique_ptr<FakeCloud> cloud;
    FakePrinter network_printer;
    FakePrinter cups_printer;
    PrivateCupsd cupsd;
    std::map<std::string, std::string> env;
};

std::string text_of(const std::vector<std::uint8_t>& bytes);

}  // namespace tarvio::test
