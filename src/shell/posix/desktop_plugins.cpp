// The plug-ins whose work is the desktop's own on Linux: the single-instance
// guard (a lock file and a Unix socket watched by the GTK main loop) and start at
// login (an XDG autostart entry).
#include <glib-unix.h>
#include <unistd.h>

#include <climits>

#include "common/executable.h"
#include "common/log.h"
#include "shell/autostart.h"
#include "shell/plugins.h"
#include "shell/single_instance.h"

namespace tarvio::shell {
namespace fs = std::filesystem;
namespace {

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
    void exiting(Shell&, Window&) override {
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

std::unique_ptr<Plugin> make_single_instance_plugin(SecondStart on_second_start) {
    return std::make_unique<SingleInstancePlugin>(std::move(on_second_start));
}
std::unique_ptr<Plugin> make_autostart_plugin() {
    return std::make_unique<AutostartPlugin>();
}

}  // namespace tarvio::shell
