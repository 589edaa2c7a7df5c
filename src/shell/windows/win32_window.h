// The window "main" on Win32: a top-level window as the window configuration
// makes it (its inner size and minimum size those of the configuration), and the
// Window interface of the plug-ins over it. The shell's window procedure hands it
// the messages it keeps track of.
#pragma once

#include <windows.h>

#include "context/context.h"
#include "shell/window.h"

namespace tarvio::shell::win {

class Win32MainWindow final : public Window {
public:
    // Creates the window, hidden, with `procedure_data` for the class's window
    // procedure (GWLP_USERDATA). An error when the system refuses.
    static Expected<std::unique_ptr<Win32MainWindow>> create(const context::WindowConfig& config,
                                                             const wchar_t* class_name,
                                                             void* procedure_data);
    ~Win32MainWindow() override;
    Win32MainWindow(const Win32MainWindow&) = delete;
    Win32MainWindow& operator=(const Win32MainWindow&) = delete;

    HWND hwnd() const { return m_hwnd; }
    // Shows it as the configuration or a restored state says.
    void show_if_visible();
    // WM_GETMINMAXINFO.
    void limit(MINMAXINFO& info) const;
    // The window is being destroyed by the system: forget the handle.
    void forget() { m_hwnd = nullptr; }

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
    Win32MainWindow(HWND hwnd, DWORD style, SIZE min_inner);
    // The outer size of a window of this style whose inner size is `inner`.
    SIZE outer_for(SIZE inner) const;

    HWND m_hwnd;
    DWORD m_style;
    SIZE m_min_inner;
    bool m_start_visible = true;
    bool m_start_maximized = false;
};

}  // namespace tarvio::shell::win
