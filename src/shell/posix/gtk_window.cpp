/*
 * Wraps a GTK toplevel as the plug-ins' Window. The constructor applies the window configuration
 * and hooks two signals. Their handlers keep m_flags, the last state GDK reported, and m_normal,
 * the size and position while neither maximised nor full screen. current_state reads these so a
 * saved state keeps the unmaximised geometry, and restore_state writes them back. Before
 * realization, restore_state defers visibility to show_if_visible. Size and position queries
 * multiply GTK's logical units by the widget's integer scale factor.
 */
#include "shell/posix/gtk_window.h"

#include <memory>
#include <vector>

namespace tarvio::shell {
namespace {

// Before the toplevel is realized it has no GdkWindow, so this reports no state bits rather than
// calling GDK with null.
GdkWindowState window_state_flags(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

// Gives one work area per monitor, in GDK's order; restore_state checks a saved position against
// these.
std::vector<ScreenArea> monitor_areas(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    std::vector<ScreenArea> areas;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle r;
        gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &r);
        areas.push_back(ScreenArea{r.x, r.y, r.width, r.height});
    }
    return areas;
}

// Returns an all-zero rectangle while there is no GdkWindow, so outer_size and outer_position read
// 0 until the window is realized.
GdkRectangle frame_extents(GtkWindow* window) {
    GdkRectangle r{0, 0, 0, 0};
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window))) {
        gdk_window_get_frame_extents(g, &r);
    }
    return r;
}

}  // namespace

// m_start_visible starts from the configuration; restore_state may replace it before realization,
// and show_if_visible reads it.
GtkMainWindow::GtkMainWindow(const context::WindowConfig& config)
    : m_window(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL))), m_start_visible(config.visible) {
    gtk_window_set_title(m_window, config.title.c_str());
    gtk_window_set_default_size(m_window, config.width, config.height);
    // Sets the minimum-size hint and keeps GTK itself from going smaller.
    gtk_widget_set_size_request(GTK_WIDGET(m_window), config.min_width, config.min_height);
    gtk_window_set_resizable(m_window, config.resizable);
    gtk_window_set_decorated(m_window, config.decorations);
    // Both handlers get this object as user data and keep m_normal and m_flags, from which
    // current_state is built.
    g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(m_window, "window-state-event", G_CALLBACK(on_window_state), this);
}

void GtkMainWindow::show_if_visible() {
    if (m_start_visible) {
        gtk_widget_show(GTK_WIDGET(m_window));
    }
}

std::string GtkMainWindow::title() const {
    const char* t = gtk_window_get_title(m_window);
    return t ? t : "";
}

// Example: an 800×600 window at scale factor 2 reports 1600×1200, so these sizes are in device
// pixels.
WindowSize GtkMainWindow::inner_size() const {
    int width = 0, height = 0;
    gtk_window_get_size(m_window, &width, &height);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(m_window));
    return {width * scale, height * scale};
}

WindowSize GtkMainWindow::outer_size() const {
    const GdkRectangle r = frame_extents(m_window);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(m_window));
    return {r.width * scale, r.height * scale};
}

// Gives the client area's top-left in root coordinates, or (0, 0) without a GdkWindow.
WindowPosition GtkMainWindow::inner_position() const {
    int x = 0, y = 0;
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(m_window))) {
        gdk_window_get_origin(g, &x, &y);
    }
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(m_window));
    return {x * scale, y * scale};
}

WindowPosition GtkMainWindow::outer_position() const {
    const GdkRectangle r = frame_extents(m_window);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(m_window));
    return {r.x * scale, r.y * scale};
}

double GtkMainWindow::scale_factor() const {
    return gtk_widget_get_scale_factor(GTK_WIDGET(m_window));
}

// Unlike maximized_or_fullscreen, these bits are read from GDK now rather than taken from the last
// window-state event.
WindowFlags GtkMainWindow::flags() const {
    const GdkWindowState state = window_state_flags(m_window);
    WindowFlags f;
    f.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    f.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    f.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    f.focused = gtk_window_is_active(m_window) != 0;
    f.visible = gtk_widget_get_visible(GTK_WIDGET(m_window)) != 0;
    f.decorated = gtk_window_get_decorated(m_window) != 0;
    f.resizable = gtk_window_get_resizable(m_window) != 0;
    return f;
}

// Reads the default GTK settings' application-wide preference, nothing specific to this window.
bool GtkMainWindow::dark_theme() const {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark != FALSE;
}

// Decided from GDK's current state, so an unrealized window, having no state bits, is always
// maximised here.
void GtkMainWindow::toggle_maximize() {
    if (window_state_flags(m_window) & GDK_WINDOW_STATE_MAXIMIZED) {
        gtk_window_unmaximize(m_window);
    } else {
        gtk_window_maximize(m_window);
    }
}

void GtkMainWindow::focus() {
    gtk_window_present(m_window);
}

// Uses m_flags, so it stays false until GDK has sent a window-state event.
bool GtkMainWindow::maximized_or_fullscreen() const {
    return (m_flags & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0;
}

// While maximised or full screen, size and position come from m_normal, so a restore brings back
// the unmaximised geometry. Otherwise they come from GTK now, in logical units unlike inner_size.
// A width or height of zero or less gives an error instead of a state.
Expected<WindowState> GtkMainWindow::current_state() const {
    WindowState s = m_normal.value_or(WindowState{});
    if (!maximized_or_fullscreen()) {
        gtk_window_get_size(m_window, &s.width, &s.height);
        gtk_window_get_position(m_window, &s.x, &s.y);
    }
    s.maximized = (m_flags & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    s.fullscreen = (m_flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    s.visible = gtk_widget_get_visible(GTK_WIDGET(m_window));
    s.decorated = gtk_window_get_decorated(m_window);
    if (s.width <= 0 || s.height <= 0) {
        return Error("window has no size yet");
    }
    return s;
}

void GtkMainWindow::restore_state(const WindowState& s) {
    // Stored first, so a state saved while the window is still maximised keeps this normal
    // geometry.
    m_normal = s;
    const bool realized = gtk_widget_get_realized(GTK_WIDGET(m_window));
    // The default size applies when the window is first shown; a realized window needs an explicit
    // resize as well.
    gtk_window_set_default_size(m_window, s.width, s.height);
    if (realized) {
        gtk_window_resize(m_window, s.width, s.height);
    }
    // A position off every current monitor (one unplugged, a smaller screen)
    // would open the only window where nobody can reach it: the system places it
    // then, with the saved size.
    if (position_is_reachable(s, monitor_areas(m_window))) {
        gtk_window_move(m_window, s.x, s.y);
    }
    gtk_window_set_decorated(m_window, s.decorated);
    // These are requests to the window manager; m_flags changes only when its window-state event
    // arrives.
    s.maximized ? gtk_window_maximize(m_window) : gtk_window_unmaximize(m_window);
    s.fullscreen ? gtk_window_fullscreen(m_window) : gtk_window_unfullscreen(m_window);
    // An unrealized window is not shown here; show_if_visible does that later with the restored
    // visibility.
    if (!realized) {
        m_start_visible = s.visible;
    } else if (s.visible) {
        gtk_widget_show(GTK_WIDGET(m_window));
    } else {
        gtk_widget_hide(GTK_WIDGET(m_window));
    }
}

void GtkMainWindow::show_message(DialogKind kind, DialogButtons buttons, const std::string& title,
                                 const std::string& message, std::function<void(bool)> done) {
    // Any kind other than Error or Warning becomes an info message, and any buttons other than
    // YesNo or OkCancel become a single OK.
    const GtkMessageType type = kind == DialogKind::Error     ? GTK_MESSAGE_ERROR
                                : kind == DialogKind::Warning ? GTK_MESSAGE_WARNING
                                                              : GTK_MESSAGE_INFO;
    const GtkButtonsType gtk_buttons = buttons == DialogButtons::YesNo      ? GTK_BUTTONS_YES_NO
                                       : buttons == DialogButtons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                                                                            : GTK_BUTTONS_OK;
    // The message goes through "%s", so a percent sign in it is not read as a format directive.
    GtkWidget* dialog = gtk_message_dialog_new(m_window, GTK_DIALOG_MODAL, type, gtk_buttons, "%s",
                                               message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // Answered when the user closes the dialog; the main loop keeps running.
    auto* pending = new std::function<void(bool)>(std::move(done));
    // The heap copy of done belongs to this connection, and the destroy notify deletes it when the
    // connection goes with the dialog. done gets true only for OK or Yes; Cancel, No or closing
    // the dialog otherwise gives false.
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            (*static_cast<std::function<void(bool)>*>(data))(response == GTK_RESPONSE_OK ||
                                                             response == GTK_RESPONSE_YES);
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        pending, [](gpointer p, GClosure*) { delete static_cast<std::function<void(bool)>*>(p); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
}

// The size and position to keep are those of the window when it is neither
// maximised nor full screen.
gboolean GtkMainWindow::on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    if (!self->maximized_or_fullscreen()) {
        // Starting from m_normal keeps its other fields and replaces only size and position.
        WindowState s = self->m_normal.value_or(WindowState{});
        gtk_window_get_size(GTK_WINDOW(widget), &s.width, &s.height);
        gtk_window_get_position(GTK_WINDOW(widget), &s.x, &s.y);
        self->m_normal = s;
    }
    // FALSE lets GTK's own handling of the event go on.
    return FALSE;
}

gboolean GtkMainWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    // Keeps the whole new state mask; only its maximised and full-screen bits are read through
    // m_flags.
    static_cast<GtkMainWindow*>(data)->m_flags = event->new_window_state;
    return FALSE;
}

}  // namespace tarvio::shell
