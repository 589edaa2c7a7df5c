// The plug-ins whose work is the desktop's own on Linux: the single-instance
// guard (a lock file and a Unix socket watched by the GTK main loop) and start at
// login (an XDG autostart entry).
#include <glib-unix.h>

#include "common/executable.h"
#include "common/log.h"
#include "desktop/autostart.h"
#include "desktop/single_instance.h"
#include "shell/plugins.h"

namespace tarvio::shell {
namespace {

// Guards against a second running copy. In setup this start either hands its arguments and working
// directory to the instance already running and ends, or it becomes the first instance. The first
// instance then watches the guard's descriptor on the default GLib main context, so later starts
// reach m_callback.
class SingleInstancePlugin final : public Plugin {
public:
    explicit SingleInstancePlugin(SecondStart callback) : m_callback(std::move(callback)) {}
    // The watch's user data is this object, so the source has to be removed before the plug-in
    // goes, or a readable descriptor would call on_ready with a dangling pointer.
    ~SingleInstancePlugin() override {
        if (m_watch != 0) {
            g_source_remove(m_watch);
        }
    }

    std::string_view name() const override { return "single-instance"; }

    Expected<Next> setup(Shell& shell) override {
        const std::string message =
            desktop::handover_message(desktop::current_directory(), shell.args());
        // Each hand-over the guard receives is passed on together with the shell, which the lambda
        // holds by reference.
        const auto receiver = [this, &shell](const desktop::Handover& handover) {
            m_callback(shell, handover.args, handover.cwd);
        };
        // TRY returns the guard's error from setup. HandedOver means the running instance took our
        // message; Unreachable means one runs but did not take it. Both end this start with
        // success. Only First goes on to watch for later starts.
        switch (TRY(m_guard.start(shell.env(), shell.context().identifier, message, receiver))) {
            case desktop::SingleInstance::Role::HandedOver:
                return Next::ExitSuccess;
            case desktop::SingleInstance::Role::Unreachable:
                log::report_on_stderr(shell.context().product_name +
                                      " is already running and did not take the hand-over");
                return Next::ExitSuccess;
            case desktop::SingleInstance::Role::First:
                break;
        }
        // A negative descriptor leaves nothing to watch; m_watch then stays 0, and neither the
        // destructor nor exiting removes a source.
        if (m_guard.wait_fd() >= 0) {
            m_watch = g_unix_fd_add(m_guard.wait_fd(), G_IO_IN, on_ready, this);
        }
        return Next::Continue;
    }

    // The window is closing; the process ends once its last jobs are done. A
    // start meanwhile waits for that instead of handing over to no window.
    void exiting(Shell&, Window&) override {
        if (m_watch != 0) {
            g_source_remove(m_watch);
            // Resetting to 0 keeps the destructor from removing the same source a second time.
            m_watch = 0;
        }
        m_guard.mark_ending();
    }

private:
    // Runs on the main loop each time the descriptor is readable. G_SOURCE_CONTINUE keeps the
    // watch for later starts until exiting or the destructor removes it.
    static gboolean on_ready(gint, GIOCondition, gpointer data) {
        static_cast<SingleInstancePlugin*>(data)->m_guard.receive();
        return G_SOURCE_CONTINUE;
    }

    SecondStart m_callback;
    desktop::SingleInstance m_guard;
    guint m_watch = 0;
};

class AutostartPlugin final : public Plugin {
public:
    std::string_view name() const override { return "autostart"; }

    // Returns false for any command but its three, leaving the others unanswered. For each of its
    // own it calls answer once and returns true. "is_enabled" answers true with the boolean;
    // "enable" and "disable" answer true with null. Any failure, including not finding the
    // executable, answers false with the error's display text.
    bool command(Shell& shell, std::string_view command, const nlohmann::json&,
                 const Answer& answer) override {
        if (command != "enable" && command != "disable" && command != "is_enabled") {
            return false;
        }
        auto entry = autostart_entry(shell);
        if (!entry) {
            answer(false, entry.error().display());
        } else if (command == "is_enabled") {
            if (auto enabled = desktop::autostart_enabled(shell.env(), *entry)) {
                answer(true, *enabled);
            } else {
                answer(false, enabled.error().display());
            }
        } else {
            if (auto done = command == "enable" ? desktop::enable_autostart(shell.env(), *entry)
                                                : desktop::disable_autostart(shell.env(), *entry);
                done) {
                answer(true, nullptr);
            } else {
                answer(false, done.error().display());
            }
        }
        return true;
    }

private:
    // Pairs the context's identifier and product name with the running executable's path. TRY
    // turns a failure to find that path into this function's error.
    static Expected<desktop::AutostartEntry> autostart_entry(Shell& shell) {
        return desktop::AutostartEntry{shell.context().identifier, shell.context().product_name,
                                       TRY(current_executable())};
    }
};

}  // namespace

std::unique_ptr<Plugin> make_single_instance_plugin(SecondStart on_second_start) {
    return std::make_unique<SingleInstancePlugin>(std::move(on_second_start));
}
std::unique_ptr<Plugin> make_autostart_plugin() {
    return std::make_unique<AutostartPlugin>();
}

}  // namespace tarvio::shell
