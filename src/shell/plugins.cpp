#include "shell/plugins.h"

#include "app/command_args.h"
#include "common/log.h"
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
        m_dir = TRY(desktop::log_dir(shell.env(), shell.context().identifier));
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

class WindowStatePlugin final : public Plugin {
public:
    std::string_view name() const override { return "window-state"; }

    Expected<Next> setup(Shell& shell) override {
        if (auto dir = desktop::data_dir(shell.env(), shell.context().identifier)) {
            m_file = *dir / kWindowStateFile;
            m_states = read_window_states(m_file);
        }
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
            auto saved = shell.main_window() ? save(*shell.main_window())
                                             : Expected<void>(Error("window not found"));
            if (saved) {
                answer(true, nullptr);
            } else {
                answer(false, saved.error().display());
            }
        } else if (command == "restore_state") {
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
        if (const auto it = m_states.find(m_label); it != m_states.end()) {
            window.restore_state(it->second);
        }
    }

    Expected<void> save(Window& window) {
        if (m_file.empty()) {
            return Error("no window state file");
        }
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
        const auto kind = string_arg(args, "kind").value_or("info");
        const DialogKind dialog_kind = kind == "error"     ? DialogKind::Error
                                       : kind == "warning" ? DialogKind::Warning
                                                           : DialogKind::Info;
        const bool message_only = buttons == DialogButtons::Ok;
        window->show_message(
            dialog_kind, buttons, string_arg(args, "title").value_or(shell.context().product_name),
            *message, [answer, message_only](bool yes) {
                answer(true, message_only ? nlohmann::json(nullptr) : nlohmann::json(yes));
            });
        return true;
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

}  // namespace tarvio::shell
