// The update manifest that the update endpoint serves: the release's version, an
// optional publication date and where the package for each target lies.
//
//   {"version": "1.0.10", "pub_date": "2025-01-02T03:04:05Z",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<base64>"}}}
//
// Without `platforms`, top-level `url` and `signature` name the one package.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/semver.h"

namespace tarvio::update {

struct Package {
    std::string url;
    std::string signature;  // base64 of a minisign signature file
    bool operator==(const Package&) const = default;
};

struct Manifest {
    Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // checked to be an RFC 3339 date and time
    // Per target key ("linux-x86_64") when the manifest has `platforms`; otherwise
    // the one package under the key "" .
    std::map<std::string, Package, std::less<>> packages;
    bool per_platform = false;
};

// Fails with the reason that the body is not a valid manifest.
Expected<Manifest> parse_manifest(std::string_view body);

// The package for a target key, or nullptr when the manifest has none for it.
const Package* package_for_target(const Manifest& manifest, std::string_view target_key);

// Accepts "2025-01-02T03:04:05Z", "…T03:04:05.123+02:00" and the like; the error
// says what is wrong.
Expected<void> check_rfc3339(std::string_view text);

}  // namespace tarvio::update
