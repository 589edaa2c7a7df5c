// A downloaded release, from its bytes to the installed program: the checks that
// hold on every platform, then this platform's install (home.h). Apart from the
// download, so that it runs where the HTTPS client does not.
//
//   TRY(refuse_repeated(config, update.version, running));   // before downloading
//   auto installed = TRY(install_release(config, update.version, running, update.package, bytes));
#pragma once

#include <cstdint>
#include <span>

#include "common/error.h"
#include "common/semver.h"
#include "update/home.h"
#include "update/updater.h"

namespace tarvio::update {

// Refuses the version that the last update installed while an older one (the
// running version) still runs: that package is not what it was signed as, or it
// did not start and was put back. Installing it again would do the same at every
// start, for ever.
Expected<void> refuse_repeated(const UpdaterConfig& config, const Version& version,
                               const Version& running);

// Verifies `package` (the bytes at `from.url`) as the release `version` for this
// target: its minisign signature by the configured key, and its signed trusted
// comment naming the product, that version and the target key; a replayed older
// release or one for another target fails here. Then refuses a repeated version,
// and hands the package to this platform's install, which checks its kind before
// it writes anything.
Expected<home::Installed> install_release(const UpdaterConfig& config, const Version& version,
                                          const Version& running, const Package& from,
                                          std::span<const std::uint8_t> package);

}  // namespace tarvio::update
