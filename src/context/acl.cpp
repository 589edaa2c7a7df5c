/*
 * Holds the compiled-in list of granted plug-in commands and decides, for each call, whether a
 * window's page may make it. check_message refuses any origin other than the local one and
 * otherwise hands over to check_command. check_command lets every command without the plug-in
 * prefix through; a plug-in command is looked up in the sorted kGranted table by binary search,
 * and each match's window pattern and origin are then tested. The table's order and size are
 * checked at compile time, so an entry added out of place, or a duplicate, stops the build.
 * Nothing here changes after start-up, so the checks read only constant data.
 */
#include "context/acl.h"

#include <algorithm>

namespace tarvio::context {
namespace {

// Every entry is bound to window kMainWindowLabel and the local origin; only the command name
// varies.
constexpr AclEntry grant(std::string_view command) {
    return AclEntry{command, kMainWindowLabel, OriginKind::Local};
}

// The default sets of core (path, event, window, webview, app, image, resources,
// menu, tray) and of autostart, dialog, updater and window-state, expanded.
// Kept sorted by name so that the check can search it.
constexpr std::array kGranted = {
    grant("plugin:app|bundle_type"),
    grant("plugin:app|identifier"),
    grant("plugin:app|name"),
    grant("plugin:app|shell_version"),
    grant("plugin:app|version"),
    grant("plugin:autostart|disable"),
    grant("plugin:autostart|enable"),
    grant("plugin:autostart|is_enabled"),
    grant("plugin:dialog|ask"),
    grant("plugin:dialog|confirm"),
    grant("plugin:dialog|message"),
    grant("plugin:dialog|open"),
    grant("plugin:dialog|save"),
    grant("plugin:event|emit"),
    grant("plugin:event|emit_to"),
    grant("plugin:event|listen"),
    grant("plugin:event|unlisten"),
    grant("plugin:image|from_bytes"),
    grant("plugin:image|from_path"),
    grant("plugin:image|new"),
    grant("plugin:image|rgba"),
    grant("plugin:image|size"),
    grant("plugin:menu|append"),
    grant("plugin:menu|create_default"),
    grant("plugin:menu|get"),
    grant("plugin:menu|insert"),
    grant("plugin:menu|is_checked"),
    grant("plugin:menu|is_enabled"),
    grant("plugin:menu|items"),
    grant("plugin:menu|new"),
    grant("plugin:menu|popup"),
    grant("plugin:menu|prepend"),
    grant("plugin:menu|remove"),
    grant("plugin:menu|remove_at"),
    grant("plugin:menu|set_accelerator"),
    grant("plugin:menu|set_as_app_menu"),
    grant("plugin:menu|set_as_help_menu_for_nsapp"),
    grant("plugin:menu|set_as_window_menu"),
    grant("plugin:menu|set_as_windows_menu_for_nsapp"),
    grant("plugin:menu|set_checked"),
    grant("plugin:menu|set_enabled"),
    grant("plugin:menu|set_icon"),
    grant("plugin:menu|set_text"),
    grant("plugin:menu|text"),
    grant("plugin:path|basename"),
    grant("plugin:path|dirname"),
    grant("plugin:path|extname"),
    grant("plugin:path|is_absolute"),
    grant("plugin:path|join"),
    grant("plugin:path|normalize"),
    grant("plugin:path|resolve"),
    grant("plugin:path|resolve_directory"),
    grant("plugin:resources|close"),
    grant("plugin:tray|get_by_id"),
    grant("plugin:tray|new"),
    grant("plugin:tray|remove_by_id"),
    grant("plugin:tray|set_icon"),
    grant("plugin:tray|set_icon_as_template"),
    grant("plugin:tray|set_menu"),
    grant("plugin:tray|set_show_menu_on_left_click"),
    grant("plugin:tray|set_temp_dir_path"),
    grant("plugin:tray|set_title"),
    grant("plugin:tray|set_tooltip"),
    grant("plugin:tray|set_visible"),
    grant("plugin:updater|check"),
    grant("plugin:updater|download"),
    grant("plugin:updater|download_and_install"),
    grant("plugin:updater|install"),
    grant("plugin:webview|get_all_webviews"),
    grant("plugin:webview|internal_toggle_devtools"),
    grant("plugin:webview|webview_position"),
    grant("plugin:webview|webview_size"),
    grant("plugin:window-state|filename"),
    grant("plugin:window-state|restore_state"),
    grant("plugin:window-state|save_window_state"),
    grant("plugin:window|available_monitors"),
    grant("plugin:window|current_monitor"),
    grant("plugin:window|cursor_position"),
    grant("plugin:window|get_all_windows"),
    grant("plugin:window|inner_position"),
    grant("plugin:window|inner_size"),
    grant("plugin:window|internal_toggle_maximize"),
    grant("plugin:window|is_always_on_top"),
    grant("plugin:window|is_closable"),
    grant("plugin:window|is_decorated"),
    grant("plugin:window|is_enabled"),
    grant("plugin:window|is_focused"),
    grant("plugin:window|is_fullscreen"),
    grant("plugin:window|is_maximizable"),
    grant("plugin:window|is_maximized"),
    grant("plugin:window|is_minimizable"),
    grant("plugin:window|is_minimized"),
    grant("plugin:window|is_resizable"),
    grant("plugin:window|is_visible"),
    grant("plugin:window|monitor_from_point"),
    grant("plugin:window|outer_position"),
    grant("plugin:window|outer_size"),
    grant("plugin:window|primary_monitor"),
    grant("plugin:window|scale_factor"),
    grant("plugin:window|theme"),
    grant("plugin:window|title"),
};

// Strict less-than between neighbours, so a duplicate fails too. Order is byte order:
// "plugin:window-state|filename" sorts before "plugin:window|available_monitors" because '-' is
// below '|'. equal_range in check_command needs this order.
constexpr bool sorted_and_unique() {
    for (std::size_t i = 1; i < kGranted.size(); ++i) {
        if (!(kGranted[i - 1].command < kGranted[i].command)) {
            return false;
        }
    }
    return true;
}
static_assert(sorted_and_unique(), "the grant must stay sorted for the binary search");
// Pinned at 101, the count granted_commands is documented to return; adding or removing a grant
// means changing this number as well.
static_assert(kGranted.size() == 101);

// An exact comparison: a pattern holds for one label only, with no wildcards.
bool window_matches(std::string_view pattern, std::string_view label) {
    return pattern == label;
}

// The switch covers the one OriginKind; any other value falls through to false.
bool origin_admitted(OriginKind kind, std::string_view origin) {
    switch (kind) {
        case OriginKind::Local:
            return origin == kLocalOrigin;
    }
    return false;
}

}  // namespace

std::span<const AclEntry> granted_commands() {
    return kGranted;
}

Verdict check_command(std::string_view command, std::string_view window_label,
                      std::string_view origin) {
    // For example, a program command such as "print_job" is allowed here without a lookup, while
    // "plugin:window|close" goes on to the table.
    if (!command.starts_with(kPluginPrefix)) {
        return Verdict::Allowed;
    }
    // The probe entry fills in only the command, and the comparator looks only at the command. An
    // ungranted name such as "plugin:window|close" gives an empty range and ends Refused.
    auto [first, last] = std::equal_range(
        kGranted.begin(), kGranted.end(), AclEntry{command, {}, OriginKind::Local},
        [](const AclEntry& a, const AclEntry& b) { return a.command < b.command; });
    // Entries sharing a name could differ in window or origin; the first one that matches both
    // allows the call.
    for (auto it = first; it != last; ++it) {
        if (window_matches(it->window_pattern, window_label) &&
            origin_admitted(it->origin, origin)) {
            return Verdict::Allowed;
        }
    }
    return Verdict::Refused;
}

Verdict check_message(std::string_view command, std::string_view window_label,
                      std::string_view origin) {
    if (origin != kLocalOrigin) {
        return Verdict::Refused;
    }
    return check_command(command, window_label, origin);
}

std::string acl_refusal_text(std::string_view command) {
    std::string text = "Command ";
    text += command;
    text += " not allowed by ACL";
    return text;
}

}  // namespace tarvio::context
