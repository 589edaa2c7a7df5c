/*
 * Builds the shell's built-in plug-ins. Each is a TablePlugin that maps command names to handlers
 * taking the shell, the JSON args and an Answer callback. app answers fields of the shell's
 * context, and event hands out listener ids and forwards emits to Shell::emit_json. window answers
 * read-only queries about the main window, plus a maximise toggle. make_core_plugins returns the
 * three in that order, and string_arg is the shared reader for string arguments.
 */
#include "shell/core_plugins.h"

#include <atomic>
#include <functional>
#include <map>

#include "app/command_args.h"

namespace tarvio::shell {
namespace {

using Handler = std::function<void(Shell&, const nlohmann::json&, const Answer&)>;

// A plug-in that is a table of commands.
class TablePlugin : public Plugin {
public:
    // The std::less<> comparator makes the map transparent, so a lookup takes a string_view
    // without building a std::string.
    TablePlugin(std::string name, std::map<std::string, Handler, std::less<>> commands)
        : m_name(std::move(name)), m_commands(std::move(commands)) {}

    std::string_view name() const override { return m_name; }
    bool command(Shell& shell, std::string_view command, const nlohmann::json& args,
                 const Answer& answer) override {
        // An unknown name returns false without calling answer, leaving the reply to the caller.
        const auto it = m_commands.find(command);
        if (it == m_commands.end()) {
            return false;
        }
        it->second(shell, args, answer);
        return true;
    }

private:
    std::string m_name;
    std::map<std::string, Handler, std::less<>> m_commands;
};

std::unique_ptr<Plugin> app_plugin() {
    // value wraps a reader of the context into a handler that ignores args and always answers
    // success with what the reader returns.
    const auto value = [](auto read) -> Handler {
        return [read](Shell& shell, const nlohmann::json&, const Answer& answer) {
            answer(true, read(shell.context()));
        };
    };
    return std::make_unique<TablePlugin>(
        "app",
        std::map<std::string, Handler, std::less<>>{
            {"version", value([](const auto& c) { return nlohmann::json(c.version); })},
            {"name", value([](const auto& c) { return nlohmann::json(c.product_name); })},
            {"identifier", value([](const auto& c) { return nlohmann::json(c.identifier); })},
            // Not installed from a bundle this shell knows of.
            {"bundle_type", value([](const auto&) { return nlohmann::json(nullptr); })},
            {"shell_version", value([](const auto& c) { return nlohmann::json(c.version); })},
        });
}

std::unique_ptr<Plugin> event_plugin() {
    // Every event goes to the page, which keeps its own listeners; the ids only
    // have to be distinct.
    auto next_id = std::make_shared<std::atomic<std::int64_t>>(1);
    // emit and emit_to share this body. The command name only labels the invalid-args text, and
    // emit_to reads no target, so it sends to the page exactly as emit does.
    const auto emit = [](Shell& shell, const nlohmann::json& args, const Answer& answer,
                         const char* command) {
        auto event = string_arg(args, "event");
        if (!event) {
            answer(false, app::invalid_args(command, "event", "expected a string").display());
            return;
        }
        const auto payload = args.find("payload");
        // A missing payload is sent as null, and the event is emitted before the call is answered.
        shell.emit_json(*event, payload == args.end() ? nlohmann::json(nullptr) : *payload);
        answer(true, nullptr);
    };
    return std::make_unique<TablePlugin>(
        "event",
        std::map<std::string, Handler, std::less<>>{
            {"listen",
             [next_id](Shell&, const nlohmann::json& args, const Answer& answer) {
                 // Only the event name is checked; no handler argument is read here.
                 if (!string_arg(args, "event")) {
                     answer(false,
                            app::invalid_args("listen", "event", "expected a string").display());
                     return;
                 }
                 // The shared atomic counter outlives each handler copy, so ids keep rising across
                 // calls and threads (1, 2, 3 …). unlisten keeps no record and always succeeds.
                 answer(true, next_id->fetch_add(1));
             }},
            {"unlisten",
             [](Shell&, const nlohmann::json&, const Answer& answer) { answer(true, nullptr); }},
            {"emit",
             [emit](Shell& s, const nlohmann::json& a, const Answer& r) { emit(s, a, r, "emit"); }},
            {"emit_to", [emit](Shell& s, const nlohmann::json& a,
                               const Answer& r) { emit(s, a, r, "emit_to"); }},
        });
}

nlohmann::json size_json(WindowSize size) {
    return {{"width", size.width}, {"height", size.height}};
}

nlohmann::json position_json(WindowPosition position) {
    return {{"x", position.x}, {"y", position.y}};
}

std::unique_ptr<Plugin> window_plugin() {
    // Reading commands only (and the maximise toggle): the page cannot move,
    // resize, retitle, hide or close its window.
    const auto read = [](std::function<nlohmann::json(Window&)> fn) -> Handler {
        // Each window command looks up the main window on every call and answers "window not
        // found" when there is none.
        return [fn](Shell& shell, const nlohmann::json&, const Answer& answer) {
            Window* w = shell.main_window();
            if (w == nullptr) {
                answer(false, "window not found");
                return;
            }
            answer(true, fn(*w));
        };
    };
    // flag turns a pointer to a WindowFlags member into a handler that reads that member from the
    // window's flags() on each call.
    const auto flag = [&](bool WindowFlags::*member) {
        return read([member](Window& w) { return nlohmann::json(w.flags().*member); });
    };
    // always answers a fixed value, but it still goes through read, so it fails the same way when
    // no main window exists.
    const auto always = [&](bool v) { return read([v](Window&) { return nlohmann::json(v); }); };
    return std::make_unique<TablePlugin>(
        "window",
        std::map<std::string, Handler, std::less<>>{
            {"title", read([](Window& w) { return nlohmann::json(w.title()); })},
            {"inner_size", read([](Window& w) { return size_json(w.inner_size()); })},
            {"outer_size", read([](Window& w) { return size_json(w.outer_size()); })},
            {"inner_position", read([](Window& w) { return position_json(w.inner_position()); })},
            {"outer_position", read([](Window& w) { return position_json(w.outer_position()); })},
            {"scale_factor", read([](Window& w) { return nlohmann::json(w.scale_factor()); })},
            {"is_maximized", flag(&WindowFlags::maximized)},
            {"is_minimized", flag(&WindowFlags::minimized)},
            {"is_fullscreen", flag(&WindowFlags::fullscreen)},
            {"is_focused", flag(&WindowFlags::focused)},
            {"is_visible", flag(&WindowFlags::visible)},
            {"is_decorated", flag(&WindowFlags::decorated)},
            {"is_resizable", flag(&WindowFlags::resizable)},
            {"is_maximizable", always(true)},
            {"is_minimizable", always(true)},
            {"is_closable", always(true)},
            {"is_enabled", always(true)},
            {"is_always_on_top", always(false)},
            {"theme",
             read([](Window& w) { return nlohmann::json(w.dark_theme() ? "dark" : "light"); })},
            {"internal_toggle_maximize", read([](Window& w) {
                 // Goes through read, so it shares the missing-window answer; after toggling it
                 // answers null.
                 w.toggle_maximize();
                 return nlohmann::json(nullptr);
             })},
        });
}

}  // namespace

std::optional<std::string> string_arg(const nlohmann::json& args, const char* key) {
    // find on a JSON value that is not an object returns end(), so args that are not an object
    // also give nullopt.
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::vector<std::unique_ptr<Plugin>> make_core_plugins() {
    std::vector<std::unique_ptr<Plugin>> plugins;
    plugins.push_back(app_plugin());
    plugins.push_back(event_plugin());
    plugins.push_back(window_plugin());
    return plugins;
}

}  // namespace tarvio::shell
