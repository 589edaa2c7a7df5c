// The one repair policy: each maximal invalid subpart becomes one U+FFFD.
#include "common/utf8.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace tarvio::utf8 {
namespace {

const std::string R(kReplacement);

struct RepairCase {
    const char* name;
    std::string bytes;
    std::string text;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const RepairCase& row, std::ostream* os) {
    *os << row.name;
}

class Repair : public ::testing::TestWithParam<RepairCase> {};

TEST_P(Repair, GivesTheTextAndSaysWhetherItWasValid) {
    const auto& c = GetParam();
    EXPECT_EQ(lossy(c.bytes), c.text);
    EXPECT_EQ(is_valid(c.bytes), c.bytes == c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Utf8, Repair,
    ::testing::Values(RepairCase{"empty", "", ""}, RepairCase{"ascii", "plain", "plain"},
                      RepairCase{"every_length", "\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80",
                                 "\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80"},
                      RepairCase{"highest", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
                      // A sequence cut off is one subpart, however many bytes it had.
                      RepairCase{"truncated_three",
                                 "a\xE2\x82"
                                 "b",
                                 "a" + R + "b"},
                      RepairCase{"truncated_four_at_end", "a\xF0\x9F\x98", "a" + R},
                      RepairCase{"stray_continuations", "\x80\xBF", R + R},
                      RepairCase{"overlong_two", "\xC0\xAF", R + R},
                      RepairCase{"overlong_three", "\xE0\x80\xAF", R + R + R},
                      RepairCase{"surrogate", "\xED\xA0\x80", R + R + R},
                      RepairCase{"past_10ffff", "\xF4\x90\x80\x80", R + R + R + R},
                      RepairCase{"f5_and_ff", "\xF5\xFF", R + R},
                      RepairCase{"lead_then_ascii", "\xC3(", R + "("}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(FloorCut, KeepsWholeCharactersAndGoesBackAtMostThreeBytes) {
    const std::string text =
        "ab\xE2\x82\xAC"
        "cd";  // a b € c d
    EXPECT_EQ(floor_cut(text, 0), 0u);
    EXPECT_EQ(floor_cut(text, 2), 2u);
    EXPECT_EQ(floor_cut(text, 3), 2u);  // inside the euro sign
    EXPECT_EQ(floor_cut(text, 4), 2u);
    EXPECT_EQ(floor_cut(text, 5), 5u);
    EXPECT_EQ(floor_cut(text, 7), 7u);
    EXPECT_EQ(floor_cut(text, 100), 7u);
    // No text: a run of continuation bytes is cut three bytes back at most.
    const std::string junk(10, '\x80');
    EXPECT_EQ(floor_cut(junk, 8), 5u);
    EXPECT_EQ(floor_cut(junk, 2), 0u);
}

}  // namespace
}  // namespace tarvio::utf8
