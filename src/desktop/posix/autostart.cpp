/*
 * Writes, removes and checks the program's XDG autostart file. enable_autostart builds the file's
 * path from config_home, creates the autostart folder and replaces the file with the text of
 * autostart_entry, whose Exec value passes through two rounds of escaping in
 * desktop_exec_argument. disable_autostart treats a missing file as done, and autostart_enabled
 * reports only whether a regular file is there.
 */
#include "desktop/posix/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/files.h"
#include "desktop/posix/paths.h"

namespace tarvio::desktop {
namespace fs = std::filesystem;
namespace {

// errno is saved before anything else can overwrite it.
Error errno_error(const std::string& what) {
    const int err = errno;
    return Error(std::strerror(err), err).context(what);
}

}  // namespace

// A worked case: /a$b becomes "/a\$b" after quoting, and then "/a\\$b" once the string-value pass
// doubles the backslash.
std::string desktop_exec_argument(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        // "100%" becomes "100%%", so it is not read as a field code such as %f.
        if (c == '%') {
            quoted += '%';  // field codes: a literal % is %%
        }
        quoted += c;
    }
    quoted += '"';
    // The string-value escapes apply on top of the quoting.
    std::string out;
    for (char c : quoted) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string autostart_entry(std::string_view name, std::string_view executable) {
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=";
    text += name;
    text += "\nExec=";
    text += desktop_exec_argument(executable);
    text += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    return text;
}

Expected<fs::path> autostart_entry_path(const Env& env, const AutostartEntry& entry) {
    return TRY(config_home(env)) / "autostart" / (entry.identifier + ".desktop");
}

Expected<void> enable_autostart(const Env& env, const AutostartEntry& entry) {
    const fs::path path = TRY(autostart_entry_path(env, entry));
    // Other programs (the session) read the folder and the entry.
    TRY(files::create_dirs(path.parent_path(), 0755));
    return files::replace_file(path, autostart_entry(entry.name, entry.executable.string()), 0644);
}

Expected<void> disable_autostart(const Env& env, const AutostartEntry& entry) {
    const fs::path path = TRY(autostart_entry_path(env, entry));
    // A file that is already gone (ENOENT) counts as disabled; any other unlink failure is
    // returned.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return errno_error("removing " + path.string());
    }
    return {};
}

Expected<bool> autostart_enabled(const Env& env, const AutostartEntry& entry) {
    const fs::path path = TRY(autostart_entry_path(env, entry));
    std::error_code ec;
    // The error_code overload turns a failed status check into false instead of an exception, so
    // this never returns an error once the path is known.
    return fs::is_regular_file(path, ec);
}

}  // namespace tarvio::desktop
