/*
 * Checks the command access list: the plug-in commands granted at build time, and the verdicts of
 * check_command and check_message. granted_commands() must hold 101 distinct entries, each a
 * "plugin:" command tied to the "main" window and a local origin, and CountsPerPlugin splits that
 * total by plug-in prefix. check_command is driven by a table of command, window and origin
 * triples. check_message adds that the origin alone can refuse a command, and acl_refusal_text
 * gives the wording of a refusal.
 */
#include "context/acl.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tarvio::context {
namespace {

// A string_view copy of the local origin, so the case table and the calls below pass it like any
// other origin.
constexpr std::string_view kLocal = kLocalOrigin;

TEST(Acl, GrantsOneHundredAndOneDistinctPluginCommandsToMainOnly) {
    const auto granted = granted_commands();
    EXPECT_EQ(granted.size(), 101u);
    std::set<std::string_view> names;
    for (const auto& entry : granted) {
        EXPECT_TRUE(entry.command.starts_with("plugin:")) << entry.command;
        EXPECT_EQ(entry.window_pattern, "main");
        EXPECT_EQ(entry.origin, OriginKind::Local);
        names.insert(entry.command);
    }
    // The set equals the entry count only if no command is granted twice.
    EXPECT_EQ(names.size(), 101u);
}

TEST(Acl, CountsPerPlugin) {
    // The counts add up to the 101 granted: 5+3+5+4+5+22+8+1+11+4+4+3+26. Each prefix ends in "|",
    // so "plugin:window|" does not also count the "plugin:window-state|" commands.
    const std::pair<std::string_view, int> expected[] = {
        {"plugin:app|", 5},     {"plugin:autostart|", 3}, {"plugin:dialog|", 5},
        {"plugin:event|", 4},   {"plugin:image|", 5},     {"plugin:menu|", 22},
        {"plugin:path|", 8},    {"plugin:resources|", 1}, {"plugin:tray|", 11},
        {"plugin:updater|", 4}, {"plugin:webview|", 4},   {"plugin:window-state|", 3},
        {"plugin:window|", 26},
    };
    for (const auto& [prefix, count] : expected) {
        int n = 0;
        for (const auto& entry : granted_commands()) {
            n += entry.command.starts_with(prefix) ? 1 : 0;
        }
        EXPECT_EQ(n, count) << prefix;
    }
}

struct Case {
    const char* name;
    std::string_view command;
    std::string_view window;
    std::string_view origin;
    Verdict verdict;
};

// Plug-in commands are allowed only when the exact, case-sensitive name is granted, the window is
// "main" and the origin equals kLocal. The trailing-blank and look-alike cases show that there is
// no trimming and no prefix match. Commands without the "plugin:" prefix are allowed here whatever
// their window, even an unknown one.
TEST(Acl, CheckCommand) {
    const Case cases[] = {
        {"version", "plugin:app|version", "main", kLocal, Verdict::Allowed},
        {"window title", "plugin:window|title", "main", kLocal, Verdict::Allowed},
        {"inner size", "plugin:window|inner_size", "main", kLocal, Verdict::Allowed},
        {"toggle maximize", "plugin:window|internal_toggle_maximize", "main", kLocal,
         Verdict::Allowed},
        {"page's own commands", "plugin:autostart|enable", "main", kLocal, Verdict::Allowed},
        {"listen", "plugin:event|listen", "main", kLocal, Verdict::Allowed},
        {"dialog", "plugin:dialog|message", "main", kLocal, Verdict::Allowed},
        {"close", "plugin:window|close", "main", kLocal, Verdict::Refused},
        {"set title", "plugin:window|set_title", "main", kLocal, Verdict::Refused},
        {"hide", "plugin:window|hide", "main", kLocal, Verdict::Refused},
        {"app hide", "plugin:app|app_hide", "main", kLocal, Verdict::Refused},
        {"default window icon", "plugin:app|default_window_icon", "main", kLocal, Verdict::Refused},
        {"log is not granted", "plugin:log|log", "main", kLocal, Verdict::Refused},
        {"webview not in default", "plugin:webview|set_webview_zoom", "main", kLocal,
         Verdict::Refused},
        {"unknown plug-in", "plugin:nothing|x", "main", kLocal, Verdict::Refused},
        {"bare prefix", "plugin:", "main", kLocal, Verdict::Refused},
        {"case matters", "plugin:App|version", "main", kLocal, Verdict::Refused},
        {"trailing blank", "plugin:app|version ", "main", kLocal, Verdict::Refused},
        {"other window", "plugin:app|version", "settings", kLocal, Verdict::Refused},
        {"remote origin", "plugin:app|version", "main", "https://evil.example", Verdict::Refused},
        {"look-alike origin", "plugin:app|version", "main", "tarvio://localhost.evil",
         Verdict::Refused},
        {"program command", "get_settings", "main", kLocal, Verdict::Allowed},
        {"program command, any window", "save_settings", "other", kLocal, Verdict::Allowed},
        {"unknown program command", "x", "main", kLocal, Verdict::Allowed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_command(c.command, c.window, c.origin), c.verdict) << c.name;
    }
}

// Unlike check_command, the origin also refuses program commands: get_settings is refused from a
// remote or an empty origin and allowed only from kLocal. Plug-in commands still need their grant.
TEST(Acl, MessagesFromAnotherOriginAreRefusedWhateverTheCommand) {
    EXPECT_EQ(check_message("get_settings", "main", "https://evil.example"), Verdict::Refused);
    EXPECT_EQ(check_message("get_settings", "main", ""), Verdict::Refused);
    EXPECT_EQ(check_message("get_settings", "main", kLocal), Verdict::Allowed);
    EXPECT_EQ(check_message("plugin:window|close", "main", kLocal), Verdict::Refused);
    EXPECT_EQ(check_message("plugin:app|version", "main", kLocal), Verdict::Allowed);
}

TEST(Acl, RefusalText) {
    EXPECT_EQ(acl_refusal_text("plugin:window|close"),
              "Command plugin:window|close not allowed by ACL");
}

}  // namespace
}  // namespace tarvio::context
