// The window "main" on GTK: the toplevel as the window configuration makes it,
// and the Window interface of the plug-ins over it.
#pragma once

#include <gtk/gtk.h>

#include <optional>

#include "context/context.h"
#include "shell/window.h"

namespace tarvio::shell {

class GtkMainWindow final : public Window {
public:
    explicit GtkMainWindow(const context::WindowConfig& config);
    GtkMainWindow(const GtkMainWindow&) = delete;
    GtkMainWindow& operator=(const GtkMainWindow&) = delete;

    GtkWindow* gtk() const { return m_window; }
    // Shows it unless a restored state keeps it hidden.
    void show_if_visible();

    std::string title() const override;
    WindowSize inner_size() const override;
    WindowSize outer_size() const override;
    WindowPosition inner_position() const override;
    WindowPosition outer_position() const override;
    double scale_factor() const override;
    WindowFlags flags() const override;
    bool dark_theme() const override;
    void toggle_maximize() override;
    void focus() override;
    Expected<WindowState> current_state() const override;
    void restore_state(const WindowState& state) override;
    void show_message(DialogKind kind, DialogButtons buttons, const std::string& title,
                      const std::string& message, std::function<void(bool)> done) override;

private:
    static gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data);
    bool maximized_or_fullscreen() const;

    GtkWindow* m_window;  // owned by GTK: destroyed with the toplevel
    bool m_start_visible;
    // The size and position of the window when it was last neither maximised nor
    // full screen.
    std::optional<WindowState> m_normal;
    GdkWindowState m_flags = static_cast<GdkWindowState>(0);
};

}  // namespace tarvio::shell
