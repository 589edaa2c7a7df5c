// The saved state of the windows, ".window-state.json" in the data directory:
//   {"main":{"width":800,"height":600,"x":40,"y":30,"maximized":false,
//            "visible":true,"decorated":true,"fullscreen":false}}
// Restored when a window is created, saved when the application exits. A missing or
// unreadable file restores nothing.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"

namespace tarvio::shell {

inline constexpr const char* kWindowStateFile = ".window-state.json";

struct WindowState {
    int width = 0;   // the size and position of the window when it was last
    int height = 0;  // neither maximised nor full screen
    int x = 0;
    int y = 0;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
    bool operator==(const WindowState&) const = default;
};

using WindowStates = std::map<std::string, WindowState>;

// A monitor's usable area, in the same units as the window's position.
struct ScreenArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Whether a window at the saved position could be reached on one of `monitors`:
// its top band, where the title bar is, lies on a monitor with enough of its
// width to be grabbed. A position saved on a monitor that is gone is not.
bool position_is_reachable(const WindowState& state, std::span<const ScreenArea> monitors);

// Entries that are not objects of sane values are skipped, not fatal.
WindowStates read_window_states(const std::filesystem::path& file);
Expected<void> write_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace tarvio::shell
