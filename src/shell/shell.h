// The desktop shell: one window with a web view that serves the page from the
// compiled-in asset table under the application's own origin, the bridge wire to
// the page, and the plug-ins. What happens to a call (its permission check, the
// wait for the set-up, its routing to a plug-in or to the program) is the same on
// every platform and lives in shell.cpp; the window, the web view and the event
// loop are each platform's home (posix/: GTK3 + WebKitGTK, windows/: Win32 +
// WebView2).
//
//   Shell shell(ctx, env);
//   shell.add_plugin(make_log_plugin());          // set up in the order added
//   ...
//   shell.set_setup([&](Shell& s) -> Dispatcher { ... });
//   Expected<int> code = shell.run(args);         // 0 once the window is closed
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/events.h"
#include "common/task.h"
#include "context/context.h"
#include "desktop/paths.h"
#include "shell/bridge.h"
#include "shell/window.h"

namespace tarvio::shell {

using desktop::Env;

class Shell;

// A plug-in: set up when the application is built, in the order of registration;
// told when the window exists and when the application exits; offered the
// "plugin:{name}|{command}" calls that passed the permission check.
class Plugin {
public:
    enum class Next { Continue, ExitSuccess };

    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    virtual Expected<Next> setup(Shell&) { return Next::Continue; }
    // Runs once every plug-in's set-up has passed, before the window exists. The
    // process is then the one instance of the program: a second start, which
    // hands over during the set-up, never gets here.
    virtual Expected<void> after_setup(Shell&) { return {}; }
    virtual void window_created(Shell&, Window&) {}
    virtual void exiting(Shell&, Window&) {}
    // Runs on the main thread; false when the plug-in has no such command.
    virtual bool command(Shell&, std::string_view, const nlohmann::json&, const Answer&) {
        return false;
    }
};

// The page's side of the wire as the platform's home reaches it, from any thread:
// each message goes to the page on the main thread, and is dropped once the page
// is gone.
class PageChannel {
public:
    virtual ~PageChannel() = default;
    virtual void reply(std::int64_t id, bool ok, const nlohmann::json& value) = 0;
    virtual void event(const std::string& event, const nlohmann::json& payload) = 0;
};

// Runs once, on a thread of its own from when the window is shown, and before any
// command is delivered (the page's calls wait for it); gives the program's command
// dispatcher. Its fatal errors end the process by themselves.
using SetupHook = std::function<Dispatcher(Shell&)>;

class Shell final : public EventSink {
public:
    Shell(context::AppContext ctx, Env env);
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    void add_plugin(std::unique_ptr<Plugin> plugin);
    void set_setup(SetupHook hook);

    // Sets up the plug-ins, opens the window, runs the setup hook and the event loop.
    // Gives the exit code: 0 when the window was closed or a second start handed
    // over. An error means the application could not be built or run (on Windows
    // also: no web view runtime).
    Expected<int> run(const std::vector<std::string>& args);

    const context::AppContext& context() const { return m_ctx; }
    const Env& env() const { return m_env; }
    const std::vector<std::string>& args() const { return m_args; }
    Runtime& runtime() { return m_runtime; }
    // The window "main"; null before it exists and after it is gone (main thread).
    Window* main_window() const;

    // Opens when the page makes its first call: the web view's start is over by
    // then. Work that can wait for it stays out of the way of that start, which
    // shares the processor's caches and memory with ours. Shared: a waiting task
    // may outlive the shell.
    std::shared_ptr<Gate> page_started() const { return m_page_started; }

    // Presents the window "main" and asks for the input focus (main thread).
    void focus_main_window();
    // EventSink: delivers the event to the page on the main thread; any thread.
    void emit(std::string_view event, std::string_view payload_json) override;
    void emit_json(std::string event, nlohmann::json payload);
    // Runs `fn` on the main thread: at once when called from its running loop,
    // else when the loop runs.
    static void post_to_main(std::function<void()> fn);
    // Runs `ready` on the main thread whenever descriptor `fd` can be read, until
    // the returned function is called (main thread). Only for a platform whose
    // main loop waits on descriptors; on Windows, whose loop waits on window
    // messages, nothing is watched.
    std::function<void()> watch_readable(int fd, std::function<void()> ready);
    // Runs `fn` when the window has been closed: once it is gone from the screen
    // and the event loop has ended, before run() returns. The program's last work
    // (waiting for its jobs in hand) happens there, behind the window. Any thread.
    void at_exit(std::function<void()> fn);

private:
    struct Impl;  // the platform's window, web view and loop
    friend struct ShellCallbacks;

    // For the platform's home: one message from the page, as sent, from a page of
    // `origin` (main thread). Answers go back through send_reply.
    void receive(std::string_view message, const std::string& origin);
    void become_ready(Dispatcher dispatcher);
    Expected<Plugin::Next> set_up_plugins();
    void notify_window_created();
    void notify_exiting();
    void run_last_work();

    Answer make_answer(std::int64_t id);
    void deliver(const WireCall& call);

    context::AppContext m_ctx;
    Env m_env;
    std::vector<std::string> m_args;
    Runtime m_runtime;
    std::vector<std::unique_ptr<Plugin>> m_core;  // the shell's own commands
    std::vector<std::unique_ptr<Plugin>> m_plugins;
    SetupHook m_setup;
    Dispatcher m_dispatcher;
    bool m_ready = false;  // the setup hook has returned
    std::vector<WireCall> m_pending;
    std::shared_ptr<Gate> m_page_started = std::make_shared<Gate>();
    // Set by the platform's home once the page exists (main thread). Answers hold
    // it: one that comes after the shell is gone finds a page that is gone.
    std::shared_ptr<PageChannel> m_page;
    std::mutex m_exit_mutex;
    std::vector<std::function<void()>> m_at_exit;  // guarded by m_exit_mutex
    std::unique_ptr<Impl> m_impl;
};

}  // namespace tarvio::shell
