/*
 * Tests parse_manifest, package_for_target and check_rfc3339 on JSON update manifests. A parsed
 * manifest yields its version and notes. package_for_target picks a package either from the
 * per-target `platforms` object or from the top-level `url` and `signature`. Invalid bodies must
 * fail with the exact display() text their table row gives, so these rows fix the wording users
 * see. The RFC 3339 cases pin which timestamps pass and the reason given for each refusal.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

namespace tarvio::update {
namespace {

TEST(Manifest, PerPlatformPackages) {
    // The pub_date has a fractional second and a +03:00 offset, so this parse succeeds only if
    // such a timestamp is accepted.
    auto m = parse_manifest(R"({"version": "1.0.10", "notes": "fixes",
        "pub_date": "2025-03-01T12:00:00.5+03:00",
        "platforms": {"linux-x86_64": {"url": "https://h/p", "signature": "c2ln"},
                      "windows-x86_64": {"url": "https://h/w", "signature": "d2lu"}}})");
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->version.to_string(), "1.0.10");
    EXPECT_EQ(m->notes, "fixes");
    ASSERT_NE(package_for_target(*m, "linux-x86_64"), nullptr);
    EXPECT_EQ(*package_for_target(*m, "linux-x86_64"), (Package{"https://h/p", "c2ln"}));
    // A target absent from `platforms` gives nullptr rather than an error, even while other
    // targets are listed.
    EXPECT_EQ(package_for_target(*m, "linux-aarch64"), nullptr);
}

TEST(Manifest, SinglePackageServesEveryTarget) {
    auto m = parse_manifest(R"({"version": "2.0.0", "url": "https://h/p", "signature": "c2ln"})");
    ASSERT_TRUE(m) << m.error().display();
    ASSERT_NE(package_for_target(*m, "linux-x86_64"), nullptr);
    EXPECT_EQ(package_for_target(*m, "linux-x86_64")->url, "https://h/p");
}

TEST(Manifest, PlatformsWinOverTopLevelPackage) {
    // An empty `platforms` object still takes precedence over the top-level url and signature,
    // which are not used as a fallback, so no target finds a package.
    auto m = parse_manifest(
        R"({"version": "2.0.0", "url": "https://h/top", "signature": "c2ln", "platforms": {}})");
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(package_for_target(*m, "linux-x86_64"), nullptr);
}

struct Invalid {
    const char* name;
    const char* body;
    const char* error;
};

// Each row pairs a body with the full error text and is compared exactly, so changing a message
// means changing its row; "1.0" fails because all three version parts are required.
const Invalid kInvalid[] = {
    {"not json", "{", "the body is not valid JSON"},
    {"array", "[]", "expected a JSON object"},
    {"no version", R"({"url": "u", "signature": "s"})", "missing field `version`"},
    {"version number", R"({"version": 1, "url": "u", "signature": "s"})",
     "invalid type for `version`: expected a string"},
    {"bad version", R"({"version": "1.0", "url": "u", "signature": "s"})",
     "invalid value for `version`: expected a version of the form major.minor.patch"},
    {"no url", R"({"version": "1.0.10", "signature": "s"})",
     "the `url` field was not set on the updater response"},
    {"no signature", R"({"version": "1.0.10", "url": "u"})",
     "the `signature` field was not set on the updater response"},
    {"bad pub_date",
     R"({"version": "1.0.10", "pub_date": "yesterday", "url": "u", "signature": "s"})",
     "invalid value for `pub_date`: expected a date of the form YYYY-MM-DD"},
    {"platform without url",
     R"({"version": "1.0.10", "platforms": {"linux-x86_64": {"signature": "s"}}})",
     "missing field `url` for platform `linux-x86_64`"},
    {"platforms not object", R"({"version": "1.0.10", "platforms": []})",
     "invalid type for `platforms`: expected an object"},
};

TEST(Manifest, InvalidManifestsSayWhy) {
    for (const auto& row : kInvalid) {
        auto m = parse_manifest(row.body);
        // The row name is streamed into each failure so the failing case can be told apart inside
        // the loop.
        ASSERT_FALSE(m) << row.name;
        EXPECT_EQ(m.error().display(), row.error) << row.name;
    }
}

TEST(Rfc3339, AcceptsAndRefuses) {
    // Accepted forms: the 2024 leap day, a 60th second, lower-case `z` and `t`, a negative offset
    // and six fractional digits.
    for (const char* ok : {"2025-01-02T03:04:05Z", "2024-02-29T23:59:60z",
                           "2025-12-31t00:00:00-05:30", "2025-06-01T10:00:00.123456+00:00"}) {
        EXPECT_TRUE(check_rfc3339(ok)) << ok;
    }
    // 2025-02-29 fails on the day because 2025 is not a leap year, hour 24 fails as time out of
    // range, and "+0300" fails because the offset needs its colon.
    const std::pair<const char*, const char*> bad[] = {
        {"2025-01-02", "expected `T` between date and time"},
        {"2025-13-01T00:00:00Z", "month out of range"},
        {"2025-02-29T00:00:00Z", "day out of range"},
        {"2025-01-01T24:00:00Z", "time out of range"},
        {"2025-01-01T00:00:00", "expected an offset: `Z` or +HH:MM"},
        {"2025-01-01T00:00:00.Z", "expected digits after the decimal point"},
        {"2025-01-01T00:00:00+0300", "expected an offset of the form +HH:MM"},
        {"2025-01-01T00:00:00Zx", "trailing characters"},
        {"2025-1-01T00:00:00Z", "expected a date of the form YYYY-MM-DD"},
    };
    for (auto [text, reason] : bad) {
        auto r = check_rfc3339(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().display(), reason) << text;
    }
}

}  // namespace
}  // namespace tarvio::update
