/*
 * Parses and orders semantic versions. parse_version splits off the build metadata after the first
 * '+', then the pre-release after the first '-' of what is left, then demands exactly three
 * dot-separated numbers; parse_identifiers and parse_number check each piece. Version::operator<=>
 * compares the three numbers, then the pre-release and build lists through compare_identifiers.
 */
#include "common/semver.h"

#include <algorithm>
#include <charconv>

namespace tarvio {
namespace {

// An empty piece is not numeric, so "" fails every check that relies on this.
bool is_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

Expected<std::uint64_t> parse_number(std::string_view s, const char* what) {
    if (!is_digits(s)) {
        return Error(std::string("invalid ") + what + " number");
    }
    // A lone "0" passes; "01" is refused.
    if (s.size() > 1 && s[0] == '0') {
        return Error(std::string("leading zero in ") + what + " number");
    }
    std::uint64_t value = 0;
    // from_chars fails past 2^64-1, so "18446744073709551616" is reported as too large.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) {
        return Error(std::string(what) + " number is too large");
    }
    return value;
}

// Empty pieces are kept: "1..2" gives "1", "", "2", and "" gives one empty piece, which the
// callers then refuse.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto pos = s.find(sep);
        parts.push_back(s.substr(0, pos));
        if (pos == std::string_view::npos) {
            return parts;
        }
        s.remove_prefix(pos + 1);
    }
}

Expected<std::vector<std::string>> parse_identifiers(std::string_view s, const char* what,
                                                     bool numbers_without_leading_zero) {
    std::vector<std::string> ids;
    for (std::string_view id : split(s, '.')) {
        if (!is_identifier(id)) {
            return Error(std::string("empty or invalid character in ") + what);
        }
        // Only the pre-release part asks for this check; build metadata is parsed with it off.
        if (numbers_without_leading_zero && is_digits(id) && id.size() > 1 && id[0] == '0') {
            return Error(std::string("leading zero in numeric ") + what + " identifier");
        }
        ids.emplace_back(id);
    }
    return ids;
}

// Numeric identifiers compare as numbers and come before alphanumeric ones, which
// compare as ASCII text; with an equal common prefix the longer list is greater.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const bool a_num = is_digits(a[i]);
        const bool b_num = is_digits(b[i]);
        std::strong_ordering order = std::strong_ordering::equal;
        if (a_num && b_num) {
            // Same digits without leading zeros: the longer is larger. Build
            // identifiers may carry leading zeros; strip them for the number.
            std::string_view x = a[i], y = b[i];
            // Clamping to the size turns "000" into "", which then equals "0" stripped to "".
            x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
            y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
            order = x.size() <=> y.size();
            if (order == 0) {
                order = x.compare(y) <=> 0;
            }
            if (order == 0) {
                // "01" and "1" both strip to "1"; the longer text, "01", sorts after.
                order = a[i].size() <=> b[i].size();  // "01" after "1", so distinct texts differ
            }
        } else if (a_num != b_num) {
            // Numeric identifiers sort first: "1" before "alpha".
            order = a_num ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            order = a[i].compare(b[i]) <=> 0;
        }
        if (order != 0) {
            return order;
        }
    }
    // The longer list wins on an equal prefix: "alpha" before "alpha.1".
    return a.size() <=> b.size();
}

}  // namespace

std::string Version::to_string() const {
    std::string s =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    // A '-' comes before the first pre-release identifier and a '.' between the others; build
    // metadata follows the same pattern with '+'.
    for (std::size_t i = 0; i < pre_release.size(); ++i) {
        s += (i == 0 ? "-" : ".") + pre_release[i];
    }
    for (std::size_t i = 0; i < build.size(); ++i) {
        s += (i == 0 ? "+" : ".") + build[i];
    }
    return s;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
    if (auto c = major <=> other.major; c != 0) {
        return c;
    }
    if (auto c = minor <=> other.minor; c != 0) {
        return c;
    }
    if (auto c = patch <=> other.patch; c != 0) {
        return c;
    }
    // A release sorts after its pre-releases: 1.0.0-rc.1 < 1.0.0.
    if (pre_release.empty() != other.pre_release.empty()) {
        return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (auto c = compare_identifiers(pre_release, other.pre_release); c != 0) {
        return c;
    }
    // Build metadata takes part in the order, so 1.0.0+a and 1.0.0+b are unequal, and 1.0.0 sorts
    // before 1.0.0+1 because the empty list is shorter.
    return compare_identifiers(build, other.build);
}

Expected<Version> parse_version(std::string_view text) {
    Version v;
    std::string_view rest = text;
    // The split is at the first '+', so a '-' inside the build stays there: "1.0.0+x-y" has the
    // build "x-y" and no pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = TRY(parse_identifiers(rest.substr(plus + 1), "build metadata", false));
        rest = rest.substr(0, plus);
    }
    // The split is at the first '-', so later hyphens belong to the pre-release: "1.0.0-rc-1" has
    // the pre-release "rc-1".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        v.pre_release = TRY(parse_identifiers(rest.substr(dash + 1), "pre-release", true));
        rest = rest.substr(0, dash);
    }
    auto parts = split(rest, '.');
    if (parts.size() != 3) {
        return Error("expected a version of the form major.minor.patch");
    }
    v.major = TRY(parse_number(parts[0], "major"));
    v.minor = TRY(parse_number(parts[1], "minor"));
    v.patch = TRY(parse_number(parts[2], "patch"));
    return v;
}

}  // namespace tarvio
