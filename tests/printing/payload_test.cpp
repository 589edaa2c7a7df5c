/*
 * Tests how a job payload becomes printer bytes. decode_base64 must accept only canonical padded
 * base64, and fold_turkish_to_ascii swaps twelve Turkish letters for ASCII. prepare_payload chains
 * decoding, folding, replacement of invalid UTF-8 and framing. Each pipeline row is checked in
 * both framings: Network puts kInit in front and ensures a final line feed, while Spooler only
 * adds kFeedCut.
 */
#include "printing/payload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "printing/test_bytes.h"

namespace tarvio::printing {
namespace {

using namespace test_bytes;
using ::testing::HasSubstr;

struct DecodeCase {
    const char* name;
    std::string text;
    std::optional<std::string> decoded;  // nullopt: refused
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const DecodeCase& row, std::ostream* os) {
    *os << row.name;
}

class Base64Strictness : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Strictness, AcceptsOnlyCanonicalPaddedText) {
    const auto& c = GetParam();
    auto result = decode_base64(c.text);
    if (c.decoded) {
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(*result, bytes(*c.decoded));
    } else {
        EXPECT_FALSE(result) << "accepted " << c.name;
    }
}

// Refused rows cover lengths that are not a multiple of 4, short, extra or inner padding, set
// unused bits, whitespace, URL-safe letters, NUL and bytes above 0x7F. In QR== the R gives 010001,
// so after the eight bits of A the last four bits are 0001, not zero, and the text is not
// canonical. QQ== leaves 0000.
INSTANTIATE_TEST_SUITE_P(
    Decoder, Base64Strictness,
    ::testing::Values(DecodeCase{"empty", "", ""}, DecodeCase{"one_byte", "QQ==", "A"},
                      DecodeCase{"two_bytes", "QUI=", "AB"},
                      DecodeCase{"three_bytes", "QUJD", "ABC"},
                      DecodeCase{"hello", "SGVsbG8=", "Hello"},
                      DecodeCase{"plus_and_slash", "+/+/", "\xFB\xFF\xBF"},
                      DecodeCase{"padding_missing", "SGVsbG8", std::nullopt},
                      DecodeCase{"padding_missing_two", "QQ", std::nullopt},
                      DecodeCase{"padding_short", "QQ=", std::nullopt},
                      DecodeCase{"padding_extra", "SGVsbG8==", std::nullopt},
                      DecodeCase{"padding_group", "QUJD====", std::nullopt},
                      DecodeCase{"padding_only", "====", std::nullopt},
                      DecodeCase{"padding_alone", "=", std::nullopt},
                      DecodeCase{"padding_three", "Q===", std::nullopt},
                      DecodeCase{"padding_inside", "QQ==QUJD", std::nullopt},
                      DecodeCase{"non_canonical_one", "QR==", std::nullopt},
                      DecodeCase{"non_canonical_two", "QUJ=", std::nullopt},
                      DecodeCase{"blank_inside", "SGVs bG8=", std::nullopt},
                      DecodeCase{"blank_leading", " SGVsbG8=", std::nullopt},
                      DecodeCase{"line_break", "SGVs\nbG8=", std::nullopt},
                      DecodeCase{"trailing_line_feed", "SGVsbG8=\n", std::nullopt},
                      DecodeCase{"trailing_crlf", "SGVsbG8=\r\n", std::nullopt},
                      DecodeCase{"tab", "SGVs\tbG8=", std::nullopt},
                      DecodeCase{"url_safe_minus", "SGV-bG8=", std::nullopt},
                      DecodeCase{"url_safe_underscore", "SGV_bG8=", std::nullopt},
                      DecodeCase{"nul_inside", std::string("SGVs\0bG8=", 9), std::nullopt},
                      DecodeCase{"non_ascii", "SGVs\xC3\xA7G8=", std::nullopt},
                      DecodeCase{"high_bytes",
                                 "A\xFF\xFF"
                                 "f",
                                 std::nullopt},
                      DecodeCase{"high_byte_last", "QUJ\x80", std::nullopt},
                      DecodeCase{"high_byte_padded", "Q\x80==", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

// n takes the values 0, 37, 74, 111, 148, 185 and 222. Their remainders mod 3 are 0, 1, 2, 0, 1, 2
// and 0, so every padding form goes through the round trip.
TEST(Base64Decoder, RoundTripsEveryByteValue) {
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<char>(i));
    }
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        auto decoded = decode_base64(base64(all.substr(0, n)));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, bytes(all.substr(0, n)));
    }
}

TEST(Base64Decoder, ErrorSaysWhatIsWrong) {
    // Offsets count from zero: the blank in SGVs bG8= sits at 4, and the first = in QQ==QUJD sits
    // at 2.
    EXPECT_EQ(decode_base64("SGVs bG8=").error().display(), "invalid character 0x20 at offset 4");
    EXPECT_EQ(decode_base64("QQ==QUJD").error().display(), "misplaced padding at offset 2");
    EXPECT_THAT(decode_base64("SGVsbG8").error().display(), HasSubstr("not a multiple of 4"));
    EXPECT_THAT(decode_base64("QR==").error().display(), HasSubstr("unused bits"));
}

TEST(Fold, ReplacesTheTwelveLettersOnly) {
    // The twelve are upper and lower Ç, Ö, Ü, Ğ and Ş, plus dotted İ and dotless ı. é, â, Ä, ß, €
    // and the replacement character U+FFFD pass through unchanged.
    EXPECT_EQ(fold_turkish_to_ascii("ÇÖÜçöüĞğİıŞş"), "COUcouGgIiSs");
    EXPECT_EQ(fold_turkish_to_ascii("Çağrı Şöyle"), "Cagri Soyle");
    EXPECT_EQ(fold_turkish_to_ascii("é â Ä ß € \xEF\xBF\xBD"), "é â Ä ß € \xEF\xBF\xBD");
    EXPECT_EQ(fold_turkish_to_ascii(""), "");
}

struct PipelineCase {
    const char* name;
    std::string decoded;  // what the payload decodes to
    Bytes text;           // the text the printer gets
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const PipelineCase& row, std::ostream* os) {
    *os << row.name;
}

class Pipeline : public ::testing::TestWithParam<PipelineCase> {};

TEST_P(Pipeline, NetworkForm) {
    const auto& c = GetParam();
    auto framed = prepare_payload(base64(c.decoded), Framing::Network);
    ASSERT_TRUE(framed);
    // A text already ending in LF gets no second one. The row ending in CR LF ends in LF, while
    // the row ending in CR alone and the empty text both get kLF.
    const bool ends_with_lf = !c.text.empty() && c.text.back() == 0x0A;
    EXPECT_EQ(*framed, concat({kInit, c.text, ends_with_lf ? Bytes{} : kLF, kFeedCut}));
}

TEST_P(Pipeline, SpoolerForm) {
    const auto& c = GetParam();
    auto framed = prepare_payload(base64(c.decoded), Framing::Spooler);
    ASSERT_TRUE(framed);
    // The spooler form adds neither kInit nor a line feed, only kFeedCut after the text.
    EXPECT_EQ(*framed, concat({c.text, kFeedCut}));
}

const std::string kLongAscii(1000, 'x');

// Invalid UTF-8 becomes EF BF BD. A truncated sequence becomes a single replacement, but a
// surrogate, an overlong form and a value above U+10FFFF give one replacement per byte: three, two
// and four. Folding comes before this check, as fold_then_invalid shows, and the 2-byte ş shrinks
// the long row by one byte.
INSTANTIATE_TEST_SUITE_P(
    Payload, Pipeline,
    ::testing::Values(
        PipelineCase{"hello", "Hello", bytes("Hello")}, PipelineCase{"empty", "", {}},
        PipelineCase{"ends_with_lf", "a\n", bytes("a\n")},
        PipelineCase{"ends_with_crlf", "a\r\n", bytes("a\r\n")},
        PipelineCase{"ends_with_cr", "a\r", bytes("a\r")},
        PipelineCase{"turkish", "Çağrı Şöyle", bytes("Cagri Soyle")},
        PipelineCase{"other_accents_kept", "é â Ä", bytes("\xC3\xA9 \xC3\xA2 \xC3\x84")},
        PipelineCase{"byte_ff", "\xFF", {0xEF, 0xBF, 0xBD}},
        PipelineCase{"four_byte_kept", "\xF0\x9F\x98\x80", bytes("\xF0\x9F\x98\x80")},
        PipelineCase{"truncated_three_byte", "a\xE2\x82", bytes("a\xEF\xBF\xBD")},
        PipelineCase{"truncated_four_byte",
                     "\xF0\x9F\x98"
                     "A",
                     bytes("\xEF\xBF\xBD"
                           "A")},
        PipelineCase{"surrogate", "\xED\xA0\x80", bytes("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
        PipelineCase{"overlong", "\xC0\xAF", bytes("\xEF\xBF\xBD\xEF\xBF\xBD")},
        PipelineCase{"above_max", "\xF4\x90\x80\x80",
                     bytes("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
        PipelineCase{"lead_then_ascii", "\xC3(", bytes("\xEF\xBF\xBD(")},
        PipelineCase{"fold_then_invalid", "ÇÇ\xFF", bytes("CC\xEF\xBF\xBD")},
        PipelineCase{"control_bytes_kept",
                     std::string("a\0\x1B"
                                 "b",
                                 4),
                     bytes(std::string_view("a\0\x1B"
                                            "b",
                                            4))},
        PipelineCase{"long_ascii_then_letter", kLongAscii + "ş" + kLongAscii,
                     bytes(kLongAscii + "s" + kLongAscii)}),
    [](const auto& row) { return std::string(row.param.name); });

// Every replacement grows the text, so the pass cannot stay in place.
TEST(Pipeline, ManyInvalidBytesGrowTheBuffer) {
    // The input is 3 + 1000 + 2 = 1005 bytes and the expected text is 3 + 3000 + 1 = 3004 bytes,
    // since each 0xFF becomes three bytes and Ğ folds to one G.
    const std::string binary = "abc" + std::string(1000, '\xFF') + "Ğ";
    Bytes text = bytes("abc");
    for (int i = 0; i < 1000; ++i) {
        text.insert(text.end(), {0xEF, 0xBF, 0xBD});
    }
    text.push_back('G');
    auto framed = prepare_payload(base64(binary), Framing::Network);
    ASSERT_TRUE(framed);
    EXPECT_EQ(*framed, concat({kInit, text, kLF, kFeedCut}));
}

// Missing padding fails with the decoder's error alone, a chain of one. print_raw_job wraps it in
// "base64 decode", which makes the chain two in raw_tcp_test.
TEST(Pipeline, RefusedPayloadGivesTheDecoderError) {
    auto framed = prepare_payload("SGVsbG8", Framing::Network);
    ASSERT_FALSE(framed);
    EXPECT_EQ(framed.error().chain().size(), 1u);
}

}  // namespace
}  // namespace tarvio::printing
