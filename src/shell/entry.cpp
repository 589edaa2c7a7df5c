/*
 * Starts the program. app_main builds the application context on its own thread and creates the
 * Shell with the process environment. It then registers six plug-ins and the setup hook, runs the
 * shell and returns its exit code. A failure at either stage goes to fatal.
 */
#include "shell/entry.h"

#include "shell/plugins.h"
#include "shell/setup.h"
#include "shell/shell.h"

namespace tarvio::shell {
namespace {

constexpr const char* kContextFailure =
    "the generated application context failed during its creation";

}  // namespace

// The second start's arguments and working directory are ignored; the call only focuses the main
// window.
void focus_main_window(Shell& shell, const std::vector<std::string>&, const std::string&) {
    shell.focus_main_window();
}

int app_main(const std::vector<std::string>& args) {
    auto ctx = build_context_on_thread(&context::generate_context);
    if (!ctx) {
        // Only the thread's own failure carries a text worth showing.
        fatal(ctx.error().outermost() == kContextThreadFailure ? ctx.error().display()
                                                               : kContextFailure);
    }
    // The context is moved into the shell, and ctx is not used after this.
    Shell shell(std::move(*ctx), desktop::process_env());
    shell.add_plugin(make_log_plugin());
    shell.add_plugin(make_updater_plugin());
    shell.add_plugin(make_single_instance_plugin(focus_main_window));
    shell.add_plugin(make_window_state_plugin());
    shell.add_plugin(make_dialog_plugin());
    shell.add_plugin(make_autostart_plugin());
    shell.set_setup(setup_app);

    auto code = shell.run(args);
    if (!code) {
        fatal("error while running the Tarvio Printer application: " + code.error().display());
    }
    return *code;
}

}  // namespace tarvio::shell
