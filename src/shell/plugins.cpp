#include "shell/plugins.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "app/command_args.h"
#include "common/executable.h"
#include "common/log.h"
#include "shell/autostart.h"
#include "shell/core_plugins.h"
#include "shell/single_instance.h"
#include "shell/window_state.h"

namespace tarvio::shell {
namespace fs = std::filesystem;
namespace {

// Standard output from its set-up on; the log file only once the process has won
// the single-instance guard. Were the file's start-up rule applied in the set-up,
// a second start would delete the running instance's over-size file before it
// handed over, and that instance would go on writing into a deleted file.
class LogPlugin final : public Plugin {
public:
    std::string_view name() const override { return "log"; }
    Expected<Next> setup(Shell& shell) override {
        m_dir = TRY(log_dir(shell.env(), shell.context().identifier));
        log::start_console_logging();
        return Next::Continue;
    }
    Expected<void> after_setup(Shell& shell) override {
        return log::start_file_logging(m_dir, shell.context().product_name + ".log");
    }

private:
    fs::path m_dir;
};

class UpdaterPlugin final : public Plugin {
public:
    std::string_view name() const override { return "updater"; }
    Expected<Next> setup(Shell& shell) override {
        if (shell.context().updater.endpoints.empty()) {
            return Error("no update endpoint configured");
        }
        return Next::Continue;
    }
};

class SingleInstancePlugin final : public Plugin {
public:
    explicit SingleInstancePlugin(SecondStart callback) : m_callback(std::move(callback)) {}
    ~SingleInstancePlugin() override {
        if (m_watch != 0) {
            g_source_remove(m_watch);
        }
    }

    std::string_view name() const override { return "single-instance"; }

    Expected<Next> setup(Shell& shell) override {
        // The lock lives beside agent.db, which it protects, whatever the
        // environment says; the socket preferably in the runtime folder.
        const auto data = data_dir(shell.env(), shell.context().identifier);
        if (!data || !create_private_dir(*data)) {
            return Next::Continue;  // no store can open either; its step reports
        }
        std::vector<fs::path> socket_dirs;
        if (auto runtime = runtime_dir(shell.env())) {
            socket_dirs.push_back(*runtime);
        }
        socket_dirs.push_back(*data);
        char cwd[PATH_MAX];
        const std::string message =
            handover_message(::getcwd(cwd, sizeof cwd) ? cwd : "", shell.args());
        switch (TRY(m_guard.start(*data, socket_dirs, shell.context().identifier, message))) {
            case SingleInstance::Role::HandedOver:
                return Next::ExitSuccess;
            case SingleInstance::Role::Unreachable:
                log::report_on_stderr(shell.context().product_name +
                                      " is already running and did not take the hand-over");
                return Next::ExitSuccess;
            case SingleInstance::Role::First:
                break;
        }
        if (m_guard.listen_fd() >= 0) {
            m_shell = &shell;
            m_watch = g_unix_fd_add(m_guard.listen_fd(), G_IO_IN, on_ready, this);
        }
        return Next::Continue;
    }

    // The window is closing; the process ends once its last jobs are done. A
    // start meanwhile waits for that instead of handing over to no window.
    void exiting(Shell&, GtkWindow*) override {
        if (m_watch != 0) {
            g_source_remove(m_watch);
            m_watch = 0;
        }
        m_guard.mark_ending();
    }

private:
    static gboolean on_ready(gint, GIOCondition, gpointer data) {
        auto* self = static_cast<SingleInstancePlugin*>(data);
        if (auto handover = self->m_guard.accept()) {
            self->m_callback(*self->m_shell, handover->args, handover->cwd);
        }
        return G_SOURCE_CONTINUE;
    }

    SecondStart m_callback;
    SingleInstance m_guard;
    Shell* m_shell = nullptr;
    guint m_watch = 0;
};

class WindowStatePlugin final : public Plugin {
public:
    std::string_view name() const override { return "window-state"; }

    Expected<Next> setup(Shell& shell) override {
        if (auto dir = data_dir(shell.env(), shell.context().identifier)) {
            m_file = *dir / kWindowStateFile;
            m_states = read_window_states(m_file);
        }
        m_label = shell.context().window.label;
        return Next::Continue;
    }

    void window_created(Shell& shell, GtkWindow* window) override {
        g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
        g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
        restore(shell, window);
    }

    // A state that cannot be saved is lost; closing goes on.
    void exiting(Shell&, GtkWindow* window) override { (void)save(window); }

    bool command(Shell& shell, std::string_view command, const nlohmann::json&,
                 const Answer& answer) override {
        if (command == "filename") {
            answer(true, kWindowStateFile);
        } else if (command == "save_window_state") {
            if (auto saved = save(shell.main_window()); saved) {
                answer(true, nullptr);
            } else {
                answer(false, saved.error().display());
            }
        } else if (command == "restore_state") {
            m_states = read_window_states(m_file);
            restore(shell, shell.main_window());
            answer(true, nullptr);
        } else {
            return false;
        }
        return true;
    }

private:
    void restore(Shell& shell, GtkWindow* window) {
        const auto it = m_states.find(m_label);
        if (window == nullptr || it == m_states.end()) {
            return;
        }
        const WindowState& s = it->second;
        m_normal = s;
        gtk_window_set_default_size(window, s.width, s.height);
        if (gtk_widget_get_realized(GTK_WIDGET(window))) {
            gtk_window_resize(window, s.width, s.height);
        }
        // A position off every current monitor (one unplugged, a smaller screen)
        // would open the only window where nobody can reach it: the system
        // places it then, with the saved size.
        if (position_is_reachable(s, monitor_areas(window))) {
            gtk_window_move(window, s.x, s.y);
        }
        gtk_window_set_decorated(window, s.decorated);
        s.maximized ? gtk_window_maximize(window) : gtk_window_unmaximize(window);
        s.fullscreen ? gtk_window_fullscreen(window) : gtk_window_unfullscreen(window);
        if (!gtk_widget_get_realized(GTK_WIDGET(window))) {
            shell.set_initially_visible(s.visible);
        } else if (s.visible) {
            gtk_widget_show(GTK_WIDGET(window));
        } else {
            gtk_widget_hide(GTK_WIDGET(window));
        }
    }

    static std::vector<ScreenArea> monitor_areas(GtkWindow* window) {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
        std::vector<ScreenArea> areas;
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkRectangle r;
            gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &r);
            areas.push_back(ScreenArea{r.x, r.y, r.width, r.height});
        }
        return areas;
    }

    Expected<void> save(GtkWindow* window) {
        if (m_file.empty() || window == nullptr) {
            return Error("no window state file");
        }
        WindowState s = m_normal.value_or(WindowState{});
        if (!maximized_or_fullscreen()) {
            gtk_window_get_size(window, &s.width, &s.height);
            gtk_window_get_position(window, &s.x, &s.y);
        }
        s.maximized = (m_flags & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        s.fullscreen = (m_flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        s.visible = gtk_widget_get_visible(GTK_WIDGET(window));
        s.decorated = gtk_window_get_decorated(window);
        if (s.width <= 0 || s.height <= 0) {
            return Error("window has no size yet");
        }
        m_states[m_label] = s;
        return write_window_states(m_file, m_states);
    }

    bool maximized_or_fullscreen() const {
        return (m_flags & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0;
    }

    // The size and position to keep are those of the window when it is neither
    // maximised nor full screen.
    static gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
        auto* self = static_cast<WindowStatePlugin*>(data);
        if (!self->maximized_or_fullscreen()) {
            WindowState s = self->m_normal.value_or(WindowState{});
            gtk_window_get_size(GTK_WINDOW(widget), &s.width, &s.height);
            gtk_window_get_position(GTK_WINDOW(widget), &s.x, &s.y);
            self->m_normal = s;
        }
        return FALSE;
    }

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        static_cast<WindowStatePlugin*>(data)->m_flags = event->new_window_state;
        return FALSE;
    }

    fs::path m_file;
    std::string m_label;
    WindowStates m_states;
    std::optional<WindowState> m_normal;
    GdkWindowState m_flags = static_cast<GdkWindowState>(0);
};

class DialogPlugin final : public Plugin {
public:
    std::string_view name() const override { return "dialog"; }

    bool command(Shell& shell, std::string_view command, const nlohmann::json& args,
                 const Answer& answer) override {
        GtkButtonsType buttons;
        if (command == "message") {
            buttons = GTK_BUTTONS_OK;
        } else if (command == "ask") {
            buttons = GTK_BUTTONS_YES_NO;
        } else if (command == "confirm") {
            buttons = GTK_BUTTONS_OK_CANCEL;
        } else {
            return false;
        }
        const auto message = string_arg(args, "message");
        if (!message) {
            answer(false, app::invalid_args(command, "message", "expected a string").display());
            return true;
        }
        const auto title = string_arg(args, "title");
        const auto kind = string_arg(args, "kind").value_or("info");
        const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                                    : kind == "warning" ? GTK_MESSAGE_WARNING
                                                        : GTK_MESSAGE_INFO;
        GtkWidget* dialog = gtk_message_dialog_new(shell.main_window(), GTK_DIALOG_MODAL, type,
                                                   buttons, "%s", message->c_str());
        gtk_window_set_title(GTK_WINDOW(dialog),
                             title ? title->c_str() : shell.context().product_name.c_str());
        // Answered when the user closes the dialog; the main loop keeps running.
        auto* pending = new Pending{answer, buttons == GTK_BUTTONS_OK};
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(on_response), pending,
            [](gpointer p, GClosure*) { delete static_cast<Pending*>(p); }, GConnectFlags(0));
        gtk_widget_show(dialog);
        return true;
    }

private:
    struct Pending {
        Answer answer;
        bool message_only;
    };

    static void on_response(GtkDialog* dialog, gint response, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        const bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
        pending->answer(true,
                        pending->message_only ? nlohmann::json(nullptr) : nlohmann::json(yes));
        gtk_widget_destroy(GTK_WIDGET(dialog));
    }
};

class AutostartPlugin final : public Plugin {
public:
    std::string_view name() const override { return "autostart"; }

    bool command(Shell& shell, std::string_view command, const nlohmann::json&,
                 const Answer& answer) override {
        if (command != "enable" && command != "disable" && command != "is_enabled") {
            return false;
        }
        auto entry = autostart(shell);
        if (!entry) {
            answer(false, entry.error().display());
        } else if (command == "is_enabled") {
            answer(true, entry->is_enabled());
        } else {
            if (auto done = command == "enable" ? entry->enable() : entry->disable(); done) {
                answer(true, nullptr);
            } else {
                answer(false, done.error().display());
            }
        }
        return true;
    }

private:
    static Expected<Autostart> autostart(Shell& shell) {
        return Autostart(TRY(config_home(shell.env())), shell.context().identifier,
                         shell.context().product_name, TRY(current_executable()));
    }
};

}  // namespace

std::unique_ptr<Plugin> make_log_plugin() {
    return std::make_unique<LogPlugin>();
}
std::unique_ptr<Plugin> make_updater_plugin() {
    return std::make_unique<UpdaterPlugin>();
}
std::unique_ptr<Plugin> make_single_instance_plugin(SecondStart on_second_start) {
    return std::make_unique<SingleInstancePlugin>(std::move(on_second_start));
}
std::unique_ptr<Plugin> make_window_state_plugin() {
    return std::make_unique<WindowStatePlugin>();
}
std::unique_ptr<Plugin> make_dialog_plugin() {
    return std::make_unique<DialogPlugin>();
}
std::unique_ptr<Plugin> make_autostart_plugin() {
    return std::make_unique<AutostartPlugin>();
}

}  // namespace tarvio::shell
