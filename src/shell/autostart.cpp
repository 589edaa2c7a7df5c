#include "shell/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tarvio::shell {
namespace fs = std::filesystem;
namespace {

Error errno_error(const std::string& what) {
    const int err = errno;
    return Error(std::strerror(err), err).context(what);
}

// Writes the whole file under a temporary name and renames it into place, so a
// reader never sees half an entry.
Expected<void> write_file_atomically(const fs::path& path, const std::string& text) {
    const fs::path tmp = path.string() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno_error("writing " + tmp.string());
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            Error e = errno_error("writing " + tmp.string());
            ::close(fd);
            ::unlink(tmp.c_str());
            return e;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        Error e = errno_error("writing " + path.string());
        ::unlink(tmp.c_str());
        return e;
    }
    return {};
}

}  // namespace

std::string desktop_exec_argument(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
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
    std::error_code ec;
    fs::create_directories(entry_path().parent_path(), ec);
    if (ec) {
        return Error(ec.message(), ec.value())
            .context("creating " + entry_path().parent_path().string());
    }
    return write_file_atomically(entry_path(), autostart_entry(m_name, m_executable.string()));
}

Expected<void> Autostart::disable() const {
    if (::unlink(entry_path().c_str()) != 0 && errno != ENOENT) {
        return errno_error("removing " + entry_path().string());
    }
    return {};
}

bool Autostart::is_enabled() const {
    std::error_code ec;
    return fs::is_regular_file(entry_path(), ec);
}

}  // namespace tarvio::shell
