// Where updates come from and the key that their signatures must be made with:
// the part of the updater's settings that is compiled into the program. The
// application context carries it for the page; UpdaterConfig (updater.h) holds
// it with the rest of what the updater runs with.
//
//   const UpdateSource source = product_update_source(build::cloud_origin());
//   source.endpoints[0];  // "https://…/tarvio-download/latest.json"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvio::update {

struct UpdateSource {
    // Addresses of the manifest, tried in order; may hold {{current_version}},
    // {{target}} and {{arch}}, plain or percent-encoded.
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of a minisign public-key file
};

// This program's: the manifest at `origin` + "/tarvio-download/latest.json", and
// the program's updater key (build_settings.h).
UpdateSource product_update_source(std::string_view origin);

}  // namespace tarvio::update
