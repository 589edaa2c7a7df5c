/*
 * Checks the debug text of print destinations, a struct-like form with named, quoted fields, and
 * the escaping that quote_debug applies inside those quotes.
 */
#include "printing/destination.h"

#include <gtest/gtest.h>

namespace tarvio::printing {
namespace {

TEST(FmtDestination, Raw9100) {
    EXPECT_EQ(fmt_destination(Raw9100{"192.168.1.50", 9100}),
              R"(Raw9100 { host: "192.168.1.50", port: 9100 })");
}

TEST(FmtDestination, Queue) {
    EXPECT_EQ(fmt_destination(Queue{"Kitchen"}), R"(Queue { name: "Kitchen" })");
}

TEST(FmtDestination, QuotesEscapes) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"a\"b\\c", R"("a\"b\\c")"},           {"\t\n\r", R"("\t\n\r")"},
        {std::string("a\0b", 3), R"("a\0b")"}, {"\x01\x1B\x7F", R"("\u{1}\u{1b}\u{7f}")"},
        {"\xC2\x85", R"("\u{85}")"},           {"Mutfak Yazıcı €", R"("Mutfak Yazıcı €")"},
        {"'single'", R"("'single'")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_debug(c.text), c.quoted);
    }
    EXPECT_EQ(fmt_destination(Queue{"a\"b"}), R"(Queue { name: "a\"b" })");
}

}  // namespace
}  // namespace tarvio::printing
