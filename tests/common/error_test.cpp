/*
 * Tests Error, which holds a cause text and code under layers of context shown outermost first.
 * Also tests Expected, whose TRY carries the first failure out of the calling function with that
 * context.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace tarvio {
namespace {

Expected<int> parse_digit(char c) {
    if (c < '0' || c > '9') {
        // 22 is carried through the added context; the failing sum checks it.
        return Error(std::string("not a digit: ") + c, 22);
    }
    return c - '0';
}

Expected<int> sum_digits(std::string_view s) {
    int sum = 0;
    for (char c : s) {
        // On the first non-digit, TRY returns the error, prefixed with "reading digits", from
        // sum_digits itself, so for "1x3" the '3' is never read.
        sum += TRY(with_context(parse_digit(c), "reading digits"));
    }
    return sum;
}

TEST(Error, ChainIsShownOutermostFirst) {
    Error e = Error("connection refused", 111).context("connect").context("printing job 7");
    EXPECT_EQ(e.display(), "printing job 7: connect: connection refused");
    EXPECT_EQ(e.outermost(), "printing job 7");
    EXPECT_EQ(e.cause(), "connection refused");
    EXPECT_EQ(e.code(), 111);
}

TEST(Error, EmptyTextsKeepTheirSeparators) {
    // An empty cause still gets its ": " separator, while an error with no context shows just its
    // cause.
    EXPECT_EQ(Error("").context("a").display(), "a: ");
    EXPECT_EQ(Error("x").display(), "x");
}

TEST(Expected, TryPropagatesTheFirstFailureWithItsContext) {
    auto ok = sum_digits("123");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 6);

    auto bad = sum_digits("1x3");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "reading digits: not a digit: x");
    EXPECT_EQ(bad.error().code(), 22);
}

TEST(Expected, VoidResult) {
    Expected<void> ok;
    EXPECT_TRUE(ok);
    Expected<void> bad = Error("boom");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "boom");
}

}  // namespace
}  // namespace tarvio
