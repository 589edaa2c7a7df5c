/*
 * Parses an update manifest from JSON text into a Manifest and checks its fields, then later finds
 * the package for a target. parse_manifest reads version, notes and pub_date, and checks pub_date
 * with check_rfc3339. It then fills packages either from the `platforms` object through
 * read_platforms, or from top-level url and signature under the key "". The per_platform flag it
 * sets is what package_for_target later uses to choose the key to look up.
 */
#include "update/manifest.h"

#include <nlohmann/json.hpp>

namespace tarvio::update {
namespace {

using nlohmann::json;

// Reads exactly n ASCII digits at pos as a decimal number, with no sign or space accepted. The
// bounds test comes first, so a short text fails instead of reading past its end. On failure out
// may hold a partial value, which callers discard. Example: "2025-" at 0 with n 4 gives 2025.
bool digits_at(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) {
        return false;
    }
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Expects month already checked to lie in 1..12, because it indexes the table directly. Gregorian
// leap rule: 2024 and 2000 give February 29 days, and 2100 gives 28.
int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// Positions past the end simply fail, so check_rfc3339 can probe fixed positions without testing
// the length first.
bool at(std::string_view s, std::size_t pos, char c) {
    return pos < s.size() && s[pos] == c;
}

// An absent key and a JSON null both give an empty optional, and only a present value of another
// type is an error, so each caller decides which fields are required.
Expected<std::optional<std::string>> optional_text(const json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) {
        return std::optional<std::string>();
    }
    if (!it->is_string()) {
        return Error(std::string("invalid type for `") + key + "`: expected a string");
    }
    return std::optional<std::string>(it->get<std::string>());
}

// Each member is a target key whose value must be an object with string url and signature; the
// first bad entry fails the whole map.
Expected<std::map<std::string, Package, std::less<>>> read_platforms(const json& platforms) {
    if (!platforms.is_object()) {
        return Error("invalid type for `platforms`: expected an object");
    }
    std::map<std::string, Package, std::less<>> packages;
    for (const auto& [target, entry] : platforms.items()) {
        if (!entry.is_object()) {
            return Error("invalid type for platform `" + target + "`: expected an object");
        }
        Package package;
        for (auto [key, out] :
             {std::pair{"url", &package.url}, std::pair{"signature", &package.signature}}) {
            auto value = TRY(optional_text(entry, key));
            if (!value) {
                return Error("missing field `" + std::string(key) + "` for platform `" + target +
                             "`");
            }
            *out = std::move(*value);
        }
        packages.emplace(target, std::move(package));
    }
    return packages;
}

}  // namespace

// Walks a fixed layout: the date in positions 0-9, the separator at 10, the time in 11-18, an
// optional fraction of any length, the offset, and nothing after. Calendar validity is checked, so
// "2023-02-29" fails while "2024-02-29" passes.
Expected<void> check_rfc3339(std::string_view s) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits_at(s, 0, 4, year) || !at(s, 4, '-') || !digits_at(s, 5, 2, month) ||
        !at(s, 7, '-') || !digits_at(s, 8, 2, day)) {
        return Error("expected a date of the form YYYY-MM-DD");
    }
    if (month < 1 || month > 12) {
        return Error("month out of range");
    }
    if (day < 1 || day > days_in_month(year, month)) {
        return Error("day out of range");
    }
    if (!(at(s, 10, 'T') || at(s, 10, 't'))) {
        return Error("expected `T` between date and time");
    }
    if (!digits_at(s, 11, 2, hour) || !at(s, 13, ':') || !digits_at(s, 14, 2, minute) ||
        !at(s, 16, ':') || !digits_at(s, 17, 2, second)) {
        return Error("expected a time of the form HH:MM:SS");
    }
    // A second of 60 is accepted to allow a leap second.
    if (hour > 23 || minute > 59 || second > 60) {
        return Error("time out of range");
    }
    // pos tracks the variable-length tail. With ".123Z" the fraction loop stops at 23 and the Z
    // moves pos to 24, which must equal the length.
    std::size_t pos = 19;
    if (at(s, pos, '.')) {
        const std::size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            ++pos;
        }
        if (pos == start) {
            return Error("expected digits after the decimal point");
        }
    }
    if (at(s, pos, 'Z') || at(s, pos, 'z')) {
        ++pos;
    } else if (at(s, pos, '+') || at(s, pos, '-')) {
        int offset_hour = 0, offset_minute = 0;
        if (!digits_at(s, pos + 1, 2, offset_hour) || !at(s, pos + 3, ':') ||
            !digits_at(s, pos + 4, 2, offset_minute)) {
            return Error("expected an offset of the form +HH:MM");
        }
        if (offset_hour > 23 || offset_minute > 59) {
            return Error("offset out of range");
        }
        // The sign, two hour digits, the colon and two minute digits take six characters.
        pos += 6;
    } else {
        return Error("expected an offset: `Z` or +HH:MM");
    }
    if (pos != s.size()) {
        return Error("trailing characters");
    }
    return {};
}

Expected<Manifest> parse_manifest(std::string_view body) {
    // With exceptions off, malformed JSON yields a discarded value instead of throwing, and that
    // value is tested next.
    json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) {
        return Error("the body is not valid JSON");
    }
    if (!doc.is_object()) {
        return Error("expected a JSON object");
    }

    Manifest manifest;
    auto version_text = TRY(optional_text(doc, "version"));
    if (!version_text) {
        return Error("missing field `version`");
    }
    manifest.version =
        TRY(with_context(parse_version(*version_text), "invalid value for `version`"));
    manifest.notes = TRY(optional_text(doc, "notes"));
    manifest.pub_date = TRY(optional_text(doc, "pub_date"));
    if (manifest.pub_date) {
        TRY(with_context(check_rfc3339(*manifest.pub_date), "invalid value for `pub_date`"));
    }

    // A present, non-null `platforms` takes priority, and top-level url and signature are then not
    // read. An empty object gives a per-platform manifest with no packages.
    if (auto platforms = doc.find("platforms"); platforms != doc.end() && !platforms->is_null()) {
        manifest.per_platform = true;
        manifest.packages = TRY(read_platforms(*platforms));
        return manifest;
    }
    auto url = TRY(optional_text(doc, "url"));
    if (!url) {
        return Error("the `url` field was not set on the updater response");
    }
    auto signature = TRY(optional_text(doc, "signature"));
    if (!signature) {
        return Error("the `signature` field was not set on the updater response");
    }
    // The empty key is the one package_for_target looks up when per_platform is false.
    manifest.packages.emplace("", Package{std::move(*url), std::move(*signature)});
    return manifest;
}

const Package* package_for_target(const Manifest& manifest, std::string_view target_key) {
    // For a single-package manifest the target key is ignored and the empty key is looked up, so
    // every target gets the same package.
    auto it = manifest.packages.find(manifest.per_platform ? target_key : std::string_view());
    return it == manifest.packages.end() ? nullptr : &it->second;
}

}  // namespace tarvio::update
