// The window "main" as the plug-ins see it: what the page may read of it, its
// saved state, and the message dialogs over it. Each platform's shell implements
// it on its own window (main thread only).
#pragma once

#include <functional>
#include <string>

#include "common/error.h"
#include "shell/window_state.h"

namespace tarvio::shell {

struct WindowSize {
    int width = 0;
    int height = 0;
};

struct WindowPosition {
    int x = 0;
    int y = 0;
};

struct WindowFlags {
    bool maximized = false;
    bool minimized = false;
    bool fullscreen = false;
    bool focused = false;
    bool visible = false;
    bool decorated = true;
    bool resizable = true;
};

enum class DialogKind { Info, Warning, Error };
enum class DialogButtons { Ok, OkCancel, YesNo };

class Window {
public:
    virtual ~Window() = default;

    virtual std::string title() const = 0;
    // In physical pixels, as the page's window commands answer them.
    virtual WindowSize inner_size() const = 0;
    virtual WindowSize outer_size() const = 0;
    virtual WindowPosition inner_position() const = 0;
    virtual WindowPosition outer_position() const = 0;
    virtual double scale_factor() const = 0;
    virtual WindowFlags flags() const = 0;
    virtual bool dark_theme() const = 0;
    virtual void toggle_maximize() = 0;
    // Shows the window and asks for the input focus; the outcome is not known.
    virtual void focus() = 0;

    // The state to save: the size and position of the window when it was last
    // neither maximised nor full screen, and the four flags. An error when the
    // window has no size yet.
    virtual Expected<WindowState> current_state() const = 0;
    // Puts a saved state on the window: before it is first shown (then it opens
    // so) or later. A position no monitor shows is left to the system.
    virtual void restore_state(const WindowState& state) = 0;

    // A modal message dialog over the window. `done` runs on the main thread when
    // the user closes it, with whether OK or Yes was chosen; the loop runs on.
    virtual void show_message(DialogKind kind, DialogButtons buttons, const std::string& title,
                              const std::string& message, std::function<void(bool)> done) = 0;
};

}  // namespace tarvio::shell
