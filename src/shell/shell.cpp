// The platform-neutral half of the shell: the road of a call from the page to a
// plug-in or to the program, and the plug-ins' life.
#include "shell/shell.h"

#include <atomic>

#include "context/acl.h"

namespace tarvio::shell {
namespace {

// Drops the plug-in prefix, which the caller has already checked, and splits the rest at its first
// bar: the part before it is the plug-in's name and the part after it goes to `rest`. With no bar,
// both the name and `rest` come back empty, and the caller's search then looks for a plug-in whose
// name is empty.
std::string plugin_name_of(std::string_view command, std::string_view* rest) {
    command.remove_prefix(context::kPluginPrefix.size());
    const auto bar = command.find('|');
    if (bar == std::string_view::npos) {
        *rest = {};
        return {};
    }
    *rest = command.substr(bar + 1);
    return std::string(command.substr(0, bar));
}

}  // namespace

void Shell::add_plugin(std::unique_ptr<Plugin> plugin) {
    m_plugins.push_back(std::move(plugin));
}

void Shell::set_setup(SetupHook hook) {
    m_setup = std::move(hook);
}

void Shell::at_exit(std::function<void()> fn) {
    std::lock_guard lock(m_exit_mutex);
    m_at_exit.push_back(std::move(fn));
}

// The callbacks are swapped out under the lock and run outside it, so a callback that calls
// at_exit does not deadlock on m_exit_mutex. A callback added while these run stays in m_at_exit
// for a later call.
void Shell::run_last_work() {
    std::vector<std::function<void()>> last_work;
    {
        std::lock_guard lock(m_exit_mutex);
        last_work.swap(m_at_exit);
    }
    for (auto& fn : last_work) {
        fn();
    }
}

void Shell::focus_main_window() {
    if (Window* window = main_window()) {
        window->focus();
    }
}

// Payload text that does not parse as JSON still reaches the page, sent as a null payload.
void Shell::emit(std::string_view event, std::string_view payload_json) {
    nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (payload.is_discarded()) {
        payload = nullptr;
    }
    emit_json(std::string(event), std::move(payload));
}

void Shell::emit_json(std::string event, nlohmann::json payload) {
    // The pair is held by a shared pointer so the lambda stays copyable for std::function. m_page
    // is read when the lambda runs on the main thread, not when emit is called.
    auto message = std::make_shared<std::pair<std::string, nlohmann::json>>(std::move(event),
                                                                            std::move(payload));
    post_to_main([this, message] {
        if (m_page) {
            m_page->event(message->first, message->second);
        }
    });
}

// The first call wins: the atomic exchange turns later calls, from any thread, into no-ops, so
// each id gets one reply. The page is captured now, so an answer given after the shell is gone
// still holds its channel.
Answer Shell::make_answer(std::int64_t id) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    return [page = m_page, id, answered](bool ok, nlohmann::json value) {
        if (!answered->exchange(true) && page) {
            page->reply(id, ok, value);
        }
    };
}

// The shell's own plug-ins are searched before the registered ones. A plug-in whose `command`
// returns false lets the search go on, so a later plug-in with the same name can still take the
// call.
void Shell::deliver(const WireCall& call) {
    const Answer answer = make_answer(call.id);
    if (call.cmd.starts_with(context::kPluginPrefix)) {
        std::string_view command;
        const std::string plugin = plugin_name_of(call.cmd, &command);
        for (auto* list : {&m_core, &m_plugins}) {
            for (auto& p : *list) {
                if (p->name() == plugin && p->command(*this, command, call.args, answer)) {
                    return;
                }
            }
        }
        answer(false, not_found_text(call.cmd));
        return;
    }
    // Before the setup hook has given a dispatcher, or when the dispatcher declines the name, the
    // call is answered as not found.
    if (!m_dispatcher || !m_dispatcher(call.cmd, call.args, answer)) {
        answer(false, not_found_text(call.cmd));
    }
}

// Any message opens the page-started gate, even a malformed or refused one. The permission check
// comes before queueing, so a refused call is answered at once, even before the setup hook has
// returned.
void Shell::receive(std::string_view message, const std::string& origin) {
    m_page_started->open();
    std::int64_t id = 0;
    auto call = parse_call(message, &id);
    if (!call) {
        if (call.error().code() != kUnanswerable) {
            make_answer(id)(false, call.error().display());
        }
        return;
    }
    if (context::check_message(call->cmd, m_ctx.window.label, origin) ==
        context::Verdict::Refused) {
        make_answer(call->id)(false, context::acl_refusal_text(call->cmd));
        return;
    }
    if (!m_ready) {
        m_pending.push_back(std::move(*call));
        return;
    }
    deliver(*call);
}

// std::exchange leaves m_pending empty. Calls held back before the setup hook returned are
// delivered in the order they arrived.
void Shell::become_ready(Dispatcher dispatcher) {
    m_dispatcher = std::move(dispatcher);
    m_ready = true;
    for (const WireCall& call : std::exchange(m_pending, {})) {
        deliver(call);
    }
}

// Each plug-in's set-up in order, then each one's after-set-up; ExitSuccess when one
// ends the start (a second instance that handed over).
Expected<Plugin::Next> Shell::set_up_plugins() {
    // At the first ExitSuccess the loop stops: later plug-ins are not set up and no after_setup
    // runs. An error from TRY also returns at once.
    for (auto& plugin : m_plugins) {
        const Plugin::Next next = TRY(with_context(
            plugin->setup(*this), "setting up plug-in " + std::string(plugin->name())));
        if (next == Plugin::Next::ExitSuccess) {
            return Plugin::Next::ExitSuccess;
        }
    }
    for (auto& plugin : m_plugins) {
        TRY(with_context(plugin->after_setup(*this),
                         "setting up plug-in " + std::string(plugin->name())));
    }
    return Plugin::Next::Continue;
}

// Nothing is told when there is no main window.
void Shell::notify_window_created() {
    if (Window* window = main_window()) {
        for (auto& plugin : m_plugins) {
            plugin->window_created(*this, *window);
        }
    }
}

void Shell::notify_exiting() {
    if (Window* window = main_window()) {
        for (auto& plugin : m_plugins) {
            plugin->exiting(*this, *window);
        }
    }
}

}  // namespace tarvio::shell
