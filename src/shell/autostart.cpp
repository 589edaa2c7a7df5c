/*
 * Builds and manages a per-user XDG autostart desktop entry. desktop_exec_argument quotes the
 * executable for the Exec key, and autostart_entry assembles the entry text. Autostart writes,
 * removes or checks that text as a file under config_home/autostart. enable creates the folder
 * before replacing the file, disable treats a file that is already missing as success, and
 * is_enabled only checks for a regular file.
 */
#include "shell/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/files.h"

namespace tarvio::shell {
namespace fs = std::filesystem;
namespace {

// Reads errno before any other call can change it, so the message and the code both describe the
// failing call.
Error errno_error(const std::string& what) {
    const int err = errno;
    return Error(std::strerror(err), err).context(what);
}

}  // namespace

std::string desktop_exec_argument(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        // Example: a$b is first quoted as "a\$b", and the second pass doubles the backslash, so
        // the file holds "a\\$b".
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        // Doubling stops the launcher from reading the % as a field code: 50% becomes 50%%.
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

Autostart::Autostart(fs::path config_home, std::string identifier, std::string name,
                     fs::path executable)
    : m_config_home(std::move(config_home)),
      m_identifier(std::move(identifier)),
      m_name(std::move(name)),
      m_executable(std::move(executable)) {}

fs::path Autostart::entry_path() const {
    return m_config_home / "autostart" / (m_identifier + ".desktop");
}

Expected<void> Autostart::enable() const {
    // Other programs (the session) read the folder and the entry.
    TRY(files::create_dirs(entry_path().parent_path(), 0755));
    return files::replace_file(entry_path(), autostart_entry(m_name, m_executable.string()), 0644);
}

Expected<void> Autostart::disable() const {
    // ENOENT counts as success, so disabling an entry that is not there is not an error.
    if (::unlink(entry_path().c_str()) != 0 && errno != ENOENT) {
        return errno_error("removing " + entry_path().string());
    }
    return {};
}

bool Autostart::is_enabled() const {
    std::error_code ec;
    // The error_code overload keeps a failing status check from throwing, and any such error reads
    // as not enabled.
    return fs::is_regular_file(entry_path(), ec);
}

}  // namespace tarvio::shell
