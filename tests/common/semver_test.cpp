/*
 * Tests parse_version and how Version values order. The three-number core compares numerically.
 * Pre-release identifiers compare with numbers before words, and a pre-release sorts before its
 * release. The build part breaks ties last. Each row in kOrdered is checked both ways.
 */
#include "common/semver.h"

#include <gtest/gtest.h>

namespace tarvio {
namespace {

// Records a parse failure but returns a default Version, so one bad row does not stop the loop.
Version v(const char* text) {
    auto parsed = parse_version(text);
    EXPECT_TRUE(parsed) << text << ": " << parsed.error().display();
    return parsed ? *parsed : Version{};
}

struct Ordered {
    const char* lower;
    const char* higher;
};

// Each row: lower < higher.
const Ordered kOrdered[] = {
    {"1.0.9", "1.0.10"},  // numbers, not text
    {"1.0.9", "1.1.0"},
    {"1.9.9", "2.0.0"},
    {"1.0.9-beta", "1.0.9"},  // a pre-release comes before its release
    {"1.0.9-alpha", "1.0.9-alpha.1"},
    {"1.0.9-alpha.1", "1.0.9-alpha.beta"},  // numeric before alphanumeric
    {"1.0.9-alpha.beta", "1.0.9-beta"},
    {"1.0.9-beta.2", "1.0.9-beta.11"},
    {"1.0.9-beta.11", "1.0.9-rc.1"},
    {"1.0.9", "1.0.9+build.1"},  // the build part counts last
    {"1.0.9+build.2", "1.0.9+build.10"},
    {"1.0.9-rc.1+zzz", "1.0.9"},
    {"1.0.9", "1.0.10-beta"},
};

TEST(Version, Ordering) {
    for (const auto& row : kOrdered) {
        EXPECT_LT(v(row.lower), v(row.higher)) << row.lower << " < " << row.higher;
        EXPECT_GT(v(row.higher), v(row.lower)) << row.higher << " > " << row.lower;
    }
    EXPECT_EQ(v("1.0.9"), v("1.0.9"));
    // The same text gives equal values, including the pre-release and build parts.
    EXPECT_EQ(v("1.0.9-beta.1+b"), v("1.0.9-beta.1+b"));
}

TEST(Version, ParsesAllParts) {
    Version parsed = v("12.34.56-rc.1+build.007");
    EXPECT_EQ(parsed.major, 12u);
    EXPECT_EQ(parsed.minor, 34u);
    EXPECT_EQ(parsed.patch, 56u);
    // Both parts are split at dots. "007" is accepted as a build identifier, while "1.0.9-01" is
    // rejected below for its leading zero in a pre-release.
    EXPECT_EQ(parsed.pre_release, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(parsed.build, (std::vector<std::string>{"build", "007"}));
    EXPECT_EQ(parsed.to_string(), "12.34.56-rc.1+build.007");
}

TEST(Version, RefusesMalformed) {
    for (const char* text : {"", "1", "1.0", "1.0.9.1", "01.0.9", "1.0.09", "1.0.9-", "1.0.9-01",
                             "1.0.9-a..b", "1.0.9+", "1.0.9-a_b", " 1.0.9", "1.0.9 ", "v1.0.9",
                             "1.0.x", "99999999999999999999.0.0"}) {
        EXPECT_FALSE(parse_version(text)) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace tarvio
