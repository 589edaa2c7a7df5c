// Semantic versions (MAJOR.MINOR.PATCH[-pre.release][+build]) as the update
// manifest and the running program state them, and their order.
//
//   auto v = parse_version("1.0.10");
//   if (v && *v > *parse_version("1.0.9")) { ... }
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarvio {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers, empty for a release
    std::vector<std::string> build;        // build metadata identifiers

    std::string to_string() const;

    // Major, minor and patch in turn, then the pre-release part (a version without
    // one is greater), then the build part (a version without one is smaller).
    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// Strict: no leading zeros in numbers, no empty identifiers, nothing around the text.
Expected<Version> parse_version(std::string_view text);

}  // namespace tarvio
