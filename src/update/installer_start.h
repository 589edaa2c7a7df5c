// How a Windows update installer is started: which program, with which command
// line. Plain text work, apart from the shell call that uses it
// (windows/home.cpp), so that the exact command lines are tested everywhere.
//
// An executable installer (ours, installer/tarvio-printer.nsi) runs passively
// (progress, no questions) and starts the program again when it is done, with
// the arguments that follow /ARGS:
//   setup.exe /P /R /UPDATE /ARGS --minimized "two words"
// A Windows Installer package is installed by msiexec.exe from the System32
// folder of SYSTEMROOT:
//   msiexec.exe /i "C:\...\x.msi" /passive /promptrestart AUTOLAUNCHAPP=True
//               LAUNCHAPPARGS="--minimized ""two words"""
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "update/package.h"

namespace tarvio::update {

// One argument as the C run time and CommandLineToArgvW read it back: quoted when
// it is empty or holds a blank, a tab or a quote, with the backslashes before a
// quote (and before the closing quote) doubled.
std::string quote_windows_argument(std::string_view argument);
// The arguments quoted and joined by blanks.
std::string windows_command_line(std::span<const std::string> arguments);

struct InstallerStart {
    std::string program;     // the file that the shell opens
    std::string parameters;  // its command line after the program
};

// `installer` is the written installer's path; `app_arguments` the running
// program's arguments without the program itself; `systemroot` the value of
// SYSTEMROOT, needed for a Windows Installer package only.
Expected<InstallerStart> installer_start(InstallerKind kind, std::string_view installer,
                                         std::span<const std::string> app_arguments,
                                         std::optional<std::string> systemroot);

}  // namespace tarvio::update
