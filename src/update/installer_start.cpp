#include "update/installer_start.h"

namespace tarvio::update {
namespace {

// A property value on msiexec's command line is quoted, a quote inside doubled.
std::string msi_property_value(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string quote_windows_argument(std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(argument);
    }
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string windows_command_line(std::span<const std::string> arguments) {
    std::string line;
    for (const auto& argument : arguments) {
        if (!line.empty()) {
            line += ' ';
        }
        line += quote_windows_argument(argument);
    }
    return line;
}

Expected<InstallerStart> installer_start(InstallerKind kind, std::string_view installer,
                                         std::span<const std::string> app_arguments,
                                         std::optional<std::string> systemroot) {
    const std::string arguments = windows_command_line(app_arguments);
    if (kind == InstallerKind::Executable) {
        std::string parameters = "/P /R /UPDATE /ARGS";
        if (!arguments.empty()) {
            parameters += ' ';
            parameters += arguments;
        }
        return InstallerStart{std::string(installer), std::move(parameters)};
    }
    // msiexec.exe by its full path, never by a search that the current folder or
    // PATH could answer.
    if (!systemroot || systemroot->empty()) {
        return Error("SYSTEMROOT is not set").context("finding msiexec.exe");
    }
    std::string program = *systemroot;
    if (!program.ends_with('\\') && !program.ends_with('/')) {
        program += '\\';
    }
    program += "System32\\msiexec.exe";
    // A path holds no quote; quoted whole, blanks in it stay one argument.
    std::string parameters = "/i \"";
    parameters += installer;
    parameters += '"';
    parameters += " /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=";
    parameters += msi_property_value(arguments);
    return InstallerStart{std::move(program), std::move(parameters)};
}

}  // namespace tarvio::update
