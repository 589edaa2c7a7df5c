// The saved state of the windows, ".window-state.json" in the data directory:
//   {"main":{"width":800,"height":600,"x":40,"y":30,"maximized":false,
//            "visible":true,"decorated":true,"fullscreen":false}}
// Restored when a window is created, saved when the application exits. A missing or
// unreadable file restores nothing.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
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

// Entries that are not objects of sane values are skipped, not fatal.
WindowStates read_window_states(const std::filesystem::path& file);
Expected<void> write_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace tarvio::shell
