/*
 * Starts a private X server, talks to its windows, and runs the program as a child process for the
 * shell tests. Xvfb forks the server and reads the display number back through a pipe; XClient
 * opens that display string and looks at or drives the root's top-level windows. Child forks and
 * execs a command with exactly the given environment, with its stdout and stderr sent to files.
 * Child::wait polls a non-blocking waitpid through wait_until. Both forked children ask to be
 * killed when the test process dies, and each destructor stops and reaps its process.
 */
#include "x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarvio::test {
namespace {

// A test that dies (a crash, a time-out's kill) must not leave its Xvfb or the
// program behind.
void die_with_parent() {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// Windows come and go while we look (GTK makes and drops helper windows): a
// request about a window that is gone fails, which Xlib's default handler would
// turn into an exit.
int ignore_x_errors(Display*, XErrorEvent*) {
    // Returning 0 lets Xlib carry on; the failed request then shows up only as a zero status from
    // calls such as XGetWindowAttributes, which every caller here checks.
    return 0;
}

}  // namespace

// -displayfd makes Xvfb write its display number and a newline to the given descriptor once it is
// ready. The descriptor number is passed as text, and the pipe's write end stays open across exec
// because the pipe is not close-on-exec.
Xvfb::Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    m_pid = ::fork();
    if (m_pid == 0) {
        die_with_parent();
        ::close(fds[0]);
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        const std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                 "-nolisten", "tcp", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    // The parent closes its write end before reading. If Xvfb fails to start or exec fails
    // (_exit(127)), read then returns 0 rather than blocking for ever, and number stays empty.
    while (::read(fds[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
        throw std::runtime_error("Xvfb did not start");
    }
    // A reply of "99" gives the display ":99".
    m_display = ":" + number;
}

// Sends SIGTERM and then waits, blocking, until the server has gone.
Xvfb::~Xvfb() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
}

XClient::XClient(const std::string& display) {
    m_display = XOpenDisplay(display.c_str());
    if (m_display == nullptr) {
        throw std::runtime_error("cannot open display " + display);
    }
    // XSetErrorHandler replaces the handler for the whole process, not just this connection.
    XSetErrorHandler(ignore_x_errors);
}

XClient::~XClient() {
    XCloseDisplay(m_display);
}

// Walks the root's direct children from bottom to top and returns the lowest viewable window whose
// _NET_WM_PID equals pid and whose WM_NAME equals title exactly. A window without either property
// never matches.
unsigned long XClient::find_window(pid_t pid, const std::string& title) {
    const Atom pid_atom = XInternAtom(m_display, "_NET_WM_PID", False);
    for (Window w : stacking()) {
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(m_display, w, &attrs) || attrs.map_state != IsViewable) {
            continue;
        }
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_display, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                               &count, &after, &data) != Success ||
            data == nullptr) {
            continue;
        }
        // Xlib hands back 32-bit-format property items as longs, so the first item is read as an
        // unsigned long.
        const auto window_pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
        char* name = nullptr;
        const bool named = XFetchName(m_display, w, &name) && name != nullptr;
        const bool match = named && window_pid == pid && title == name;
        if (name) {
            XFree(name);
        }
        if (match) {
            return w;
        }
    }
    return 0;
}

// A window that cannot be queried gives an all-zero Geometry. x and y are relative to the window's
// parent.
Geometry XClient::geometry(unsigned long window) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(m_display, window, &attrs)) {
        return Geometry{};
    }
    return Geometry{attrs.x, attrs.y, attrs.width, attrs.height};
}

std::optional<std::pair<int, int>> XClient::min_size(unsigned long window) {
    XSizeHints hints;
    long supplied = 0;
    // No WM_NORMAL_HINTS property, or hints that lack PMinSize, both give nullopt.
    if (!XGetWMNormalHints(m_display, window, &hints, &supplied) || !(hints.flags & PMinSize)) {
        return std::nullopt;
    }
    return std::pair{hints.min_width, hints.min_height};
}

// A WM_PROTOCOLS client message with WM_DELETE_WINDOW in l[0] and a timestamp in l[1]. With
// NoEventMask it goes to the client that created the window. XFlush sends it without waiting for a
// reply.
void XClient::send_delete_window(unsigned long window) {
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(m_display, window, False, NoEventMask, &event);
    XFlush(m_display);
}

void XClient::resize(unsigned long window, int width, int height) {
    XResizeWindow(m_display, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    // XSync returns only after the server has handled the resize.
    XSync(m_display, False);
}

std::vector<unsigned long> XClient::stacking() {
    Window root, parent;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<unsigned long> out;
    // XQueryTree lists the children in stacking order, bottom first. On failure the result is
    // empty.
    if (XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count)) {
        out.assign(children, children + count);
        XFree(children);
    }
    return out;
}

std::vector<unsigned long> XClient::mapped_windows() {
    std::vector<unsigned long> out;
    for (Window w : stacking()) {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(m_display, w, &attrs) && attrs.map_state == IsViewable) {
            out.push_back(w);
        }
    }
    return out;
}

// No border, with a black border and background. XMapRaised puts it on top, and XSync makes sure
// it is mapped before the id is returned.
unsigned long XClient::create_window(int x, int y, int width, int height) {
    const Window w =
        XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), x, y,
                            static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0, 0);
    XMapRaised(m_display, w);
    XSync(m_display, False);
    return w;
}

void XClient::sync() {
    XSync(m_display, False);
}

// Every string and pointer array is built before fork, so the child only opens, dup2s and execs.
// The child's environment is exactly env, with nothing inherited. argv_copy exists because execvpe
// needs non-const char pointers.
Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::filesystem::path& out, const std::filesystem::path& err) {
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) {
        env_text.push_back(k + "=" + v);
    }
    std::vector<char*> envp, args;
    for (auto& s : env_text)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy)
        args.push_back(s.data());
    args.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (m_pid == 0) {
        die_with_parent();
        const int in = ::open("/dev/null", O_RDONLY);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
}

// A child that wait() never reaped, for example after a time-out, is killed and reaped here.
Child::~Child() {
    if (!m_reaped) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

// On a time-out the default result comes back: exited false, code -1. A death by signal gives the
// negated signal number, so SIGKILL gives -9. Once the child is reaped, waitpid no longer matches,
// so a second call just runs until the time-out.
ChildResult Child::wait(std::chrono::milliseconds timeout) {
    ChildResult result;
    wait_until(
        [&] {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) != m_pid) {
                return false;
            }
            m_reaped = true;
            result.exited = WIFEXITED(status);
            result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return true;
        },
        timeout);
    return result;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // done is checked before the deadline, so a condition that is already true returns true even
    // with a zero timeout.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string read_file(const std::filesystem::path& path) {
    // A file that cannot be opened yields an empty string; binary mode keeps the bytes unchanged.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace tarvio::test
