// Test helpers for the real window: a private Xvfb, a small X client that looks at
// and talks to windows as a window manager would, and a child process runner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace tarvio::test {

// An Xvfb on a free display number (Xvfb picks it: -displayfd), stopped with the
// object.
class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

class XClient {
public:
    explicit XClient(const std::string& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    // The mapped top-level window of process `pid` titled `title`, or 0.
    unsigned long find_window(pid_t pid, const std::string& title);
    Geometry geometry(unsigned long window);
    // WM_NORMAL_HINTS minimum size, when announced.
    std::optional<std::pair<int, int>> min_size(unsigned long window);
    // What a close button makes a window manager send.
    void send_delete_window(unsigned long window);
    void resize(unsigned long window, int width, int height);
    // Top-level windows, bottom to top.
    std::vector<unsigned long> stacking();
    // The mapped ones among them.
    std::vector<unsigned long> mapped_windows();
    // A plain window of our own, mapped over everything else.
    unsigned long create_window(int x, int y, int width, int height);
    void sync();

private:
    Display* m_display = nullptr;
};

struct ChildResult {
    bool exited = false;
    int code = -1;
};

// A child process with its own environment, stdout and stderr in files.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::filesystem::path& out, const std::filesystem::path& err);
    ~Child();  // kills a child still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }
    ChildResult wait(std::chrono::milliseconds timeout);

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
};

// Polls `done` every 20 ms until it is true or `timeout` has passed.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

std::string read_file(const std::filesystem::path& path);

}  // namespace tarvio::test
