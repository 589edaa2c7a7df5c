// What a Windows update package holds, judged from its name and its bytes before
// anything is written: an installer of the kind its name says. A signed package
// whose bytes are not what its name claims (a text, a program named .msi, an
// archive without an installer) is refused here rather than handed to the shell,
// which would pick a program for it by its name alone.
//
//   auto installer = TRY(windows_installer(package, package_name(url)));
//   write(installer.name, installer.bytes());
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarvio::update {

enum class InstallerKind {
    Executable,        // a Windows program (PE), started with the updater's arguments
    WindowsInstaller,  // an .msi package, installed by msiexec.exe
};

struct Installer {
    InstallerKind kind;
    std::string name;  // a plain file name ending in .exe or .msi
    // The installer's bytes: a view into the package, or into `extracted` when it
    // came out of a zip archive.
    std::span<const std::uint8_t> bytes() const {
        return extracted.empty() ? whole : std::span<const std::uint8_t>(extracted);
    }

    std::span<const std::uint8_t> whole;
    std::vector<std::uint8_t> extracted;
};

// The last segment of an address's path, without query or fragment, with its
// %XX escapes decoded: "https://h/d/setup%201.exe?x=1" gives "setup 1.exe".
std::string package_name(std::string_view url);

// The installer that a package for Windows carries: the package itself when its
// name ends in .exe (a PE program for x86 or x86-64) or .msi (a compound file,
// the Windows Installer's format), or, for a name ending in .zip, the first
// member whose name ends in .exe or .msi, checked the same way. Case does not
// matter in the names. `max_extracted` bounds what a member may unpack to.
// The installer's bytes refer to `package`, which must outlive it.
Expected<Installer> windows_installer(std::span<const std::uint8_t> package, std::string_view name,
                                      std::size_t max_extracted);

}  // namespace tarvio::update
