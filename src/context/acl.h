// The window permission set: which plug-in commands the page in window `main` may
// call. The grant is fixed at build time; the check is a pure function so that the
// shell can run it for every message on any thread.
//
//   if (check_message(cmd, "main", page_origin) == Verdict::Refused)
//       answer_error(acl_refusal_text(cmd));   // "Command plugin:window|close not allowed by ACL"
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace tarvio::context {

// The page's own origin: the custom URI scheme the shell serves the assets from.
inline constexpr std::string_view kPageScheme = "tarvio";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kLocalOrigin = "tarvio://localhost";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kPluginPrefix = "plugin:";

enum class OriginKind { Local };

// One granted command: its name, the window pattern it holds for and the origins
// it admits. Every grant of this program is for window "main" and the local page.
struct AclEntry {
    std::string_view command;
    std::string_view window_pattern;
    OriginKind origin;
};

// The permission sets granted to window "main", before expansion.
inline constexpr std::array<std::string_view, 5> kGrantedSets = {
    "core:default", "autostart:default", "dialog:default", "updater:default",
    "window-state:default"};

// The expanded grant: 101 plug-in commands.
std::span<const AclEntry> granted_commands();

enum class Verdict { Allowed, Refused };

// The permission check for a call of `command` from the window labelled
// `window_label` whose page has the origin `origin` ("scheme://host[:port]").
// Plug-in commands ("plugin:...") must be granted for that window and origin; the
// program's own commands need no grant.
Verdict check_command(std::string_view command, std::string_view window_label,
                      std::string_view origin);

// What the shell runs for every bridge message: nothing from a page outside our
// own origin gets through, not even the program's own commands; everything else as
// check_command.
Verdict check_message(std::string_view command, std::string_view window_label,
                      std::string_view origin);

// "Command {command} not allowed by ACL"
std::string acl_refusal_text(std::string_view command);

}  // namespace tarvio::context
