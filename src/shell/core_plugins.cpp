#include "shell/core_plugins.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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
    TablePlugin(std::string name, std::map<std::string, Handler, std::less<>> commands)
        : m_name(std::move(name)), m_commands(std::move(commands)) {}

    std::string_view name() const override { return m_name; }
    bool command(Shell& shell, std::string_view command, const nlohmann::json& args,
                 const Answer& answer) override {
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
    const auto emit = [](Shell& shell, const nlohmann::json& args, const Answer& answer,
                         const char* command) {
        auto event = string_arg(args, "event");
        if (!event) {
            answer(false, app::invalid_args(command, "event", "expected a string").display());
            return;
        }
        const auto payload = args.find("payload");
        shell.emit_json(*event, payload == args.end() ? nlohmann::json(nullptr) : *payload);
        answer(true, nullptr);
    };
    return std::make_unique<TablePlugin>(
        "event",
        std::map<std::string, Handler, std::less<>>{
            {"listen",
             [next_id](Shell&, const nlohmann::json& args, const Answer& answer) {
                 if (!string_arg(args, "event")) {
                     answer(false,
                            app::invalid_args("listen", "event", "expected a string").display());
                     return;
                 }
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

GdkWindowState window_state_flags(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

nlohmann::json size_json(int w, int h, int scale) {
    return {{"width", w * scale}, {"height", h * scale}};
}

nlohmann::json position_json(int x, int y, int scale) {
    return {{"x", x * scale}, {"y", y * scale}};
}

std::unique_ptr<Plugin> window_plugin() {
    // Reading commands only (and the maximise toggle): the page cannot move,
    // resize, retitle, hide or close its window.
    const auto read = [](std::function<nlohmann::json(GtkWindow*)> fn) -> Handler {
        return [fn](Shell& shell, const nlohmann::json&, const Answer& answer) {
            GtkWindow* w = shell.main_window();
            if (w == nullptr) {
                answer(false, "window not found");
                return;
            }
            answer(true, fn(w));
        };
    };
    const auto scale = [](GtkWindow* w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w)); };
    const auto flag = [&](GdkWindowState f) {
        return read([f](GtkWindow* w) { return nlohmann::json((window_state_flags(w) & f) != 0); });
    };
    const auto always = [&](bool v) { return read([v](GtkWindow*) { return nlohmann::json(v); }); };
    return std::make_unique<TablePlugin>(
        "window",
        std::map<std::string, Handler, std::less<>>{
            {"title", read([](GtkWindow* w) {
                 const char* t = gtk_window_get_title(w);
                 return nlohmann::json(t ? t : "");
             })},
            {"inner_size", read([scale](GtkWindow* w) {
                 int width = 0, height = 0;
                 gtk_window_get_size(w, &width, &height);
                 return size_json(width, height, scale(w));
             })},
            {"outer_size", read([scale](GtkWindow* w) {
                 GdkRectangle r{0, 0, 0, 0};
                 if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) {
                     gdk_window_get_frame_extents(g, &r);
                 }
                 return size_json(r.width, r.height, scale(w));
             })},
            {"inner_position", read([scale](GtkWindow* w) {
                 int x = 0, y = 0;
                 if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) {
                     gdk_window_get_origin(g, &x, &y);
                 }
                 return position_json(x, y, scale(w));
             })},
            {"outer_position", read([scale](GtkWindow* w) {
                 GdkRectangle r{0, 0, 0, 0};
                 if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) {
                     gdk_window_get_frame_extents(g, &r);
                 }
                 return position_json(r.x, r.y, scale(w));
             })},
            {"scale_factor", read([scale](GtkWindow* w) { return nlohmann::json(scale(w)); })},
            {"is_maximized", flag(GDK_WINDOW_STATE_MAXIMIZED)},
            {"is_minimized", flag(GDK_WINDOW_STATE_ICONIFIED)},
            {"is_fullscreen", flag(GDK_WINDOW_STATE_FULLSCREEN)},
            {"is_focused",
             read([](GtkWindow* w) { return nlohmann::json(gtk_window_is_active(w) != 0); })},
            {"is_visible", read([](GtkWindow* w) {
                 return nlohmann::json(gtk_widget_get_visible(GTK_WIDGET(w)) != 0);
             })},
            {"is_decorated",
             read([](GtkWindow* w) { return nlohmann::json(gtk_window_get_decorated(w) != 0); })},
            {"is_resizable",
             read([](GtkWindow* w) { return nlohmann::json(gtk_window_get_resizable(w) != 0); })},
            {"is_maximizable", always(true)},
            {"is_minimizable", always(true)},
            {"is_closable", always(true)},
            {"is_enabled", always(true)},
            {"is_always_on_top", always(false)},
            {"theme", read([](GtkWindow*) {
                 gboolean dark = FALSE;
                 g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                              &dark, nullptr);
                 return nlohmann::json(dark ? "dark" : "light");
             })},
            {"internal_toggle_maximize", read([](GtkWindow* w) {
                 if (window_state_flags(w) & GDK_WINDOW_STATE_MAXIMIZED) {
                     gtk_window_unmaximize(w);
                 } else {
                     gtk_window_maximize(w);
                 }
                 return nlohmann::json(nullptr);
             })},
        });
}

}  // namespace

std::optional<std::string> string_arg(const nlohmann::json& args, const char* key) {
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
