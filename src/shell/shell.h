// The desktop shell: one GTK window with a WebKit view that serves the page from
// the compiled-in asset table under our own URI scheme, the bridge wire to the
// page, and the plug-ins. The only code that touches GTK and WebKit.
//
//   Shell shell(ctx, env);
//   shell.add_plugin(make_log_plugin());          // set up in the order added
//   ...
//   shell.set_setup([&](Shell& s) -> Expected<Dispatcher> { ... });
//   Expected<int> code = shell.run(args);         // 0 once the window is closed
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/events.h"
#include "common/task.h"
#include "context/context.h"
#include "shell/bridge.h"
#include "shell/paths.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace tarvio::shell {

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
    virtual void window_created(Shell&, GtkWindow*) {}
    virtual void exiting(Shell&, GtkWindow*) {}
    // Runs on the main thread; false when the plug-in has no such command.
    virtual bool command(Shell&, std::string_view, const nlohmann::json&, const Answer&) {
        return false;
    }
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
    // over. An error means the application could not be built or run.
    Expected<int> run(const std::vector<std::string>& args);

    const context::AppContext& context() const { return m_ctx; }
    const Env& env() const { return m_env; }
    const std::vector<std::string>& args() const { return m_args; }
    Runtime& runtime() { return m_runtime; }
    GtkWindow* main_window() const { return m_window; }
    WebKitWebView* web_view() const { return m_view; }

    // Opens when the page makes its first call: WebKit's start is over by then.
    // Work that can wait for it stays out of the way of that start, which shares
    // the processor's caches and memory with ours. Shared: a waiting task may
    // outlive the shell.
    std::shared_ptr<Gate> page_started() const;

    // For the window-state plug-in: keep the window hidden when it is created.
    void set_initially_visible(bool visible);
    // Presents the window "main" and asks for the input focus (main thread).
    void focus_main_window();
    // EventSink: delivers the event to the page on the main thread; any thread.
    void emit(std::string_view event, std::string_view payload_json) override;
    void emit_json(std::string event, nlohmann::json payload);
    // Runs `fn` on the main thread: at once when called from its running loop,
    // else when the loop runs.
    static void post_to_main(std::function<void()> fn);
    // Runs `fn` when the window has been closed: once it is gone from the screen
    // and the event loop has ended, before run() returns. The program's last work
    // (waiting for its jobs in hand) happens there, behind the window. Any thread.
    void at_exit(std::function<void()> fn);

private:
    struct Impl;
    void become_ready(Dispatcher dispatcher);
    context::AppContext m_ctx;
    Env m_env;
    std::vector<std::string> m_args;
    Runtime m_runtime;
    std::vector<std::unique_ptr<Plugin>> m_plugins;
    SetupHook m_setup;
    GtkWindow* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    std::unique_ptr<Impl> m_impl;

    friend struct ShellCallbacks;
};

}  // namespace tarvio::shell
