/*
 * Loads and saves each window's saved state as one JSON object keyed by window label, and tests
 * whether a saved position can still be grabbed on the current monitors. Reading never fails. A
 * missing file, bad JSON or a non-object root gives an empty map. An entry survives only with four
 * integers in range, and its four flags fall back to defaults. Writing rebuilds the whole object
 * from the map and passes the compact text to files::replace_file with mode 0600.
 */
#include "shell/window_state.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/files.h"

namespace tarvio::shell {
namespace fs = std::filesystem;
namespace {

// Larger than any screen, small enough that a hand-edited file cannot ask GTK for
// an absurd window.
constexpr int kMaxExtent = 32768;

// Yields a value only for an integer within [lo, hi]. A float such as 800.5, a string, or 40000
// against kMaxExtent gives nullopt, and the caller then drops the whole entry. The value is read
// as int64 so a huge number is range-checked before it is narrowed to int.
std::optional<int> int_member(const nlohmann::json& obj, const char* key, int lo, int hi) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    const auto v = it->get<std::int64_t>();
    if (v < lo || v > hi) {
        return std::nullopt;
    }
    return static_cast<int>(v);
}

// A missing key or a non-boolean value such as 1 or "true" gives `fallback`.
bool bool_member(const nlohmann::json& obj, const char* key, bool fallback) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// How much of the window's top must be on a monitor for the user to grab it.
constexpr int kReachableWidth = 100;
constexpr int kReachableHeight = 40;

}  // namespace

// A monitor qualifies when the window overlaps it horizontally by at least min(width, 100) and the
// top min(height, 40) rows lie inside it vertically. For example, x=1900, width=800 on a monitor
// at x=0, width=1920 overlaps 20 < 100, so it fails. Sums are taken in long so x + width cannot
// overflow int. An empty monitor list gives false.
bool position_is_reachable(const WindowState& state, std::span<const ScreenArea> monitors) {
    const int band_height = std::min(state.height, kReachableHeight);
    const int needed_width = std::min(state.width, kReachableWidth);
    for (const ScreenArea& m : monitors) {
        const long overlap = std::min<long>(long{state.x} + state.width, long{m.x} + m.width) -
                             std::max(state.x, m.x);
        if (overlap >= needed_width && state.y >= m.y &&
            long{state.y} + band_height <= long{m.y} + m.height) {
            return true;
        }
    }
    return false;
}

WindowStates read_window_states(const fs::path& file) {
    WindowStates states;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return states;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // With exceptions off, malformed JSON becomes a discarded value instead of throwing.
    const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return states;
    }
    for (const auto& [label, obj] : doc.items()) {
        if (!obj.is_object()) {
            continue;
        }
        const auto width = int_member(obj, "width", 1, kMaxExtent);
        const auto height = int_member(obj, "height", 1, kMaxExtent);
        const auto x = int_member(obj, "x", -kMaxExtent, kMaxExtent);
        const auto y = int_member(obj, "y", -kMaxExtent, kMaxExtent);
        if (!width || !height || !x || !y) {
            continue;
        }
        WindowState s;
        s.width = *width;
        s.height = *height;
        s.x = *x;
        s.y = *y;
        s.maximized = bool_member(obj, "maximized", false);
        s.visible = bool_member(obj, "visible", true);
        s.decorated = bool_member(obj, "decorated", true);
        s.fullscreen = bool_member(obj, "fullscreen", false);
        states[label] = s;
    }
    return states;
}

Expected<void> write_window_states(const fs::path& file, const WindowStates& states) {
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [label, s] : states) {
        doc[label] = {{"width", s.width},
                      {"height", s.height},
                      {"x", s.x},
                      {"y", s.y},
                      {"maximized", s.maximized},
                      {"visible", s.visible},
                      {"decorated", s.decorated},
                      {"fullscreen", s.fullscreen}};
    }
    // Compact output. Invalid UTF-8 in a label is replaced rather than making dump throw.
    const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return files::replace_file(file, text, 0600);
}

}  // namespace tarvio::shell
