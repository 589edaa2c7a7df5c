/*
 * Defines the shell's optional plug-ins and their factories. Each overrides some of the Plugin
 * hooks. setup can end start-up early through Next, after_setup is the later start hook, and
 * window_created and exiting bracket the main window. command handles page calls by name and
 * returns false for names it does not know. Log, updater and single-instance act at start-up,
 * window-state keeps per-label window geometry in a file, and dialog and autostart only answer
 * commands.
 */
#include "shell/plugins.h"

#include <utility>

#include "app/command_args.h"
#include "common/executable.h"
#include "common/log.h"
#include "desktop/autostart.h"
#include "desktop/single_instance.h"
#include "shell/core_plugins.h"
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
        // Only the folder is resolved here; a failed lookup makes setup fail through TRY.
        m_dir = TRY(desktop::log_dir(shell.env(), shell.context().identifier));
        log::start_console_logging();
        return Next::Continue;
    }
    Expected<void> after_setup(Shell& shell) override {
        // The file is named after the product, for example "Tarvio Printer.log", inside the folder
        // found during setup.
        return log::start_file_logging(m_dir, shell.context().product_name + ".log");
    }

private:
    fs::path m_dir;
};

class UpdaterPlugin final : public Plugin {
public:
    std::string_view name() const override { return "updater"; }
    Expected<Next> setup(Shell& shell) override {
        // An empty endpoint list makes setup return an error instead of Next.
        if (shell.context().updater.endpoints.empty()) {
            return Error("no update endpoint configured");
        }
        return Next::Continue;
    }
};

class WindowStatePlugin final : public Plugin {
public:
    std::string_view name() const override { return "window-state"; }

    Expected<Next> setup(Shell& shell) override {
        // When the data folder cannot be found, m_file stays empty and no states are loaded; save
        // then answers "no window state file".
        if (auto dir = desktop::data_dir(shell.env(), shell.context().identifier)) {
            m_file = *dir / kWindowStateFile;
            m_states = read_window_states(m_file);
        }
        // The label is the key into m_states for both restore and save.
        m_label = shell.context().window.label;
        return Next::Continue;
    }

    void window_created(Shell&, Window& window) override { restore(window); }

    // A state that cannot be saved is lost; closing goes on.
    void exiting(Shell&, Window& window) override { (void)save(window); }

    bool command(Shell& shell, std::string_view command, const nlohmann::json&,
                 const Answer& answer) override {
        if (command == "filename") {
            answer(true, kWindowStateFile);
        } else if (command == "save_window_state") {
            // Without a main window, the same Expected<void> carries "window not found", so one
            // branch answers both failures.
            auto saved = shell.main_window() ? save(*shell.main_window())
                                             : Expected<void>(Error("window not found"));
            if (saved) {
                answer(true, nullptr);
            } else {
                answer(false, saved.error().display());
            }
        } else if (command == "restore_state") {
            // Rereads the file first, so the state on disk now is what gets applied.
            m_states = read_window_states(m_file);
            if (shell.main_window()) {
                restore(*shell.main_window());
            }
            answer(true, nullptr);
        } else {
            return false;
        }
        return true;
    }

private:
    void restore(Window& window) {
        // A label with no saved state leaves the window as it was created.
        if (const auto it = m_states.find(m_label); it != m_states.end()) {
            window.restore_state(it->second);
        }
    }

    Expected<void> save(Window& window) {
        if (m_file.empty()) {
            return Error("no window state file");
        }
        // If current_state fails, TRY returns before the map changes. Otherwise only this label's
        // entry is replaced, and the whole map, other labels included, is written.
        m_states[m_label] = TRY(window.current_state());
        return write_window_states(m_file, m_states);
    }

    fs::path m_file;
    std::string m_label;
    WindowStates m_states;
};

class DialogPlugin final : public Plugin {
public:
    std::string_view name() const override { return "dialog"; }

    bool command(Shell& shell, std::string_view command, const nlohmann::json& args,
                 const Answer& answer) override {
        // message, ask and confirm map to Ok, YesNo and OkCancel buttons; any other name returns
        // false.
        DialogButtons buttons;
        if (command == "message") {
            buttons = DialogButtons::Ok;
        } else if (command == "ask") {
            buttons = DialogButtons::YesNo;
        } else if (command == "confirm") {
            buttons = DialogButtons::OkCancel;
        } else {
            return false;
        }
        const auto message = string_arg(args, "message");
        if (!message) {
            answer(false, app::invalid_args(command, "message", "expected a string").display());
            return true;
        }
        Window* window = shell.main_window();
        if (window == nullptr) {
            answer(false, "window not found");
            return true;
        }
        // A missing kind, or any kind other than error or warning, shows as info.
        const auto kind = string_arg(args, "kind").value_or("info");
        const DialogKind dialog_kind = kind == "error"     ? DialogKind::Error
                                       : kind == "warning" ? DialogKind::Warning
                                                           : DialogKind::Info;
        const bool message_only = buttons == DialogButtons::Ok;
        // The call is answered from the dialog's callback, not before. A plain message answers
        // null, while ask and confirm answer the choice as true or false.
        window->show_message(
            dialog_kind, buttons, string_arg(args, "title").value_or(shell.context().product_name),
            *message, [answer, message_only](bool yes) {
                answer(true, message_only ? nlohmann::json(nullptr) : nlohmann::json(yes));
            });
        return true;
    }
};

class SingleInstancePlugin final : public Plugin {
public:
    explicit SingleInstancePlugin(SecondStart callback) : m_callback(std::move(callback)) {}
    // Removing the watch on destruction keeps the loop from calling a lambda that captured this
    // after the plug-in is gone.
    ~SingleInstancePlugin() override { stop_watching(); }

    std::string_view name() const override { return "single-instance"; }

    Expected<Next> setup(Shell& shell) override {
        // The hand-over text carries this start's working directory and arguments to the instance
        // already running.
        const std::string message =
            desktop::handover_message(desktop::current_directory(), shell.args());
        // The receiver captures this and the shell by reference, so both must outlive any
        // hand-over the guard delivers.
        const auto receiver = [this, &shell](const desktop::Handover& handover) {
            m_callback(shell, handover.args, handover.cwd);
        };
        // A second start exits with success whether or not the running instance took the
        // hand-over; only the First role goes on with setup.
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
        // Where hand-overs come as window messages, the loop delivers them itself.
        if (m_guard.wait_fd() >= 0) {
            // The lambda lets the guard read a hand-over when the descriptor becomes readable. The
            // function that watch_readable returns removes the watch and is kept for
            // stop_watching.
            m_unwatch = shell.watch_readable(m_guard.wait_fd(), [this] { m_guard.receive(); });
        }
        return Next::Continue;
    }

    // The window is closing; the process ends once its last jobs are done. A
    // start meanwhile waits for that instead of handing over to no window.
    void exiting(Shell&, Window&) override {
        stop_watching();
        m_guard.mark_ending();
    }

private:
    void stop_watching() {
        if (m_unwatch) {
            // exchange clears m_unwatch before calling it, so the watch is removed only once even
            // when both exiting and the destructor run.
            std::exchange(m_unwatch, nullptr)();
        }
    }

    SecondStart m_callback;
    desktop::SingleInstance m_guard;
    std::function<void()> m_unwatch;
};

class AutostartPlugin final : public Plugin {
public:
    std::string_view name() const override { return "autostart"; }

    bool command(Shell& shell, std::string_view command, const nlohmann::json&,
                 const Answer& answer) override {
        // Other names return false before the entry is built, so the executable path is only
        // looked up for these three commands.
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
            // enable and disable share one answer path: success answers null, and a failure
            // answers the error's text.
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
    static Expected<desktop::AutostartEntry> autostart_entry(Shell& shell) {
        // Fails when the path of the running executable cannot be found, before any autostart file
        // is touched.
        return desktop::AutostartEntry{shell.context().identifier, shell.context().product_name,
                                       TRY(current_executable())};
    }
};

}  // namespace

std::unique_ptr<Plugin> make_log_plugin() {
    return std::make_unique<LogPlugin>();
}
std::unique_ptr<Plugin> make_updater_plugin() {
    return std::make_unique<UpdaterPlugin>();
}
std::unique_ptr<Plugin> make_window_state_plugin() {
    return std::make_unique<WindowStatePlugin>();
}
std::unique_ptr<Plugin> make_dialog_plugin() {
    return std::make_unique<DialogPlugin>();
}
std::unique_ptr<Plugin> make_single_instance_plugin(SecondStart on_second_start) {
    return std::make_unique<SingleInstancePlugin>(std::move(on_second_start));
}
std::unique_ptr<Plugin> make_autostart_plugin() {
    return std::make_unique<AutostartPlugin>();
}

}  // namespace tarvio::shell
