// The job-list reader against a table of bodies: what it accepts, what it refuses
// (with which kind of error, and where).
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/job.h"

namespace tarvio::cloud {
namespace {

using Kind = JobReadErrorKind;

// The four members every job needs, written without braces so rows can add members before or after
// them, repeat one, or leave the object open. Read, they give required_job(). Its length also
// fixes a column in the position table.
const std::string kRequired =
    R"("id":7,"alias":"kitchen","contentType":"text/plain","base64":"QUJD")";

// Wraps members in one object inside a list: list_of of "a":1 gives [{"a":1}].
std::string list_of(const std::string& members) {
    return "[{" + members + "}]";
}

// The job that kRequired reads into. The three optional fields stay unset, and rows that send them
// as null expect this same job, so null and absence must read alike.
Job required_job() {
    Job j;
    j.id = 7;
    j.alias = "kitchen";
    j.content_type = "text/plain";
    j.base64 = "QUJD";
    return j;
}

// Copies j, applies change to the copy and returns it, so a row spells out only the fields that
// differ from required_job().
Job with(Job j, auto change) {
    change(j);
    return j;
}

// A JSON integer of `digits` digits: far beyond any double once past 309.
std::string huge_integer(std::size_t digits) {
    // digits counts the leading 1, so it must be at least 1: huge_integer(3) is "177", and
    // huge_integer(400) is 400 digits long.
    return "1" + std::string(digits - 1, '7');
}

// `levels` nested arrays as the value of a skipped key, inside a job inside the list.
std::string nested_body(int levels) {
    // The list and the job are two levels of their own, so the depth is levels + 2.
    // nested_body(125) reaches 127 levels and nested_body(126) reaches 128, the first depth
    // refused. nested_body(1) ends in "x":[]}].
    return "[{" + kRequired + R"(,"x":)" + std::string(levels, '[') + std::string(levels, ']') +
           "}]";
}

// One body that must read. jobs is the whole expected list in body order, empty for an empty
// array, and name becomes the test's name.
struct Accepted {
    const char* name;
    std::string body;
    std::vector<Job> jobs;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const Accepted& row, std::ostream* os) {
    *os << row.name;
}

class AcceptedBodies : public testing::TestWithParam<Accepted> {};

// Reading must succeed and give exactly the expected jobs, compared whole with Job's equality, so
// a field read into the wrong member or an extra job fails.
TEST_P(AcceptedBodies, GiveTheList) {
    auto jobs = read_job_list(GetParam().body);
    // Stops on failure so value() is never taken from an error, and the error's text shows why the
    // body was refused.
    ASSERT_TRUE(jobs.has_value()) << jobs.error().text();
    EXPECT_EQ(jobs.value(), GetParam().jobs);
}

// The rows fix what reading keeps. A zero port or copies and an empty ip are stored, not treated
// as absent. Unknown keys are matched byte for byte after escapes are resolved, and are skipped
// whatever their value, including numbers no double holds. Texts keep their escapes resolved and
// their spaces untrimmed. An element may be an object or a seven-element array in field order, and
// both forms may be mixed in one list. A depth of 127 levels still reads. The final lambda names
// each instance after its row, so names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Reader, AcceptedBodies,
    testing::Values(
        Accepted{"EmptyArray", "[]", {}},
        Accepted{"EmptyArrayWithWhitespace", " \t\r\n[ \n ]\r\n\t ", {}},
        Accepted{"RequiredFieldsOnly", list_of(kRequired), {required_job()}},
        Accepted{"OptionalsNull",
                 list_of(kRequired + R"(,"ip":null,"port":null,"copies":null)"),
                 {required_job()}},
        Accepted{"AllFields",
                 list_of(kRequired + R"(,"ip":"10.0.0.5","port":9101,"copies":3)"),
                 {with(required_job(),
                       [](Job& j) {
                           j.ip = "10.0.0.5";
                           j.port = 9101;
                           j.copies = 3;
                       })}},
        Accepted{"CopiesZeroAndPortZeroKept",
                 list_of(kRequired + R"(,"port":0,"copies":0)"),
                 {with(required_job(),
                       [](Job& j) {
                           // Zero is a value here: port 0 and copies 0 come back as set, not as
                           // unset.
                           j.port = 0;
                           j.copies = 0;
                       })}},
        Accepted{"EmptyIpKept",
                 list_of(kRequired + R"(,"ip":"")"),
                 {with(required_job(), [](Job& j) { j.ip = ""; })}},
        Accepted{
            "UpperLimits",
            list_of(
                R"("id":18446744073709551615,"alias":"a","contentType":"c","base64":"b","port":65535,"copies":4294967295)"),
            {Job{18446744073709551615u, "a", std::nullopt, 65535, "c", "b", 4294967295u}}},
        Accepted{"NestedSkippedValues",
                 list_of(R"("extra":{"a":[1,{"id":2,"b":null}],"c":"x"},)" + kRequired +
                         R"(,"more":[[],{}],"t":true,"n":-1.5e3)"),
                 {required_job()}},
        Accepted{"KeysDifferingInCaseAreSkipped",
                 list_of(kRequired + R"(,"ID":9,"Alias":5,"ip ":1)"),
                 {required_job()}},
        Accepted{
            "KeysMatchAfterEscapes",
            R"([{"\u0069d":7,"alias":"kitchen","contentType":"text/plain","base\u0036\u0034":"QUJD"}])",
            {required_job()}},
        Accepted{
            "TextEscapesResolvedNothingTrimmed",
            list_of(
                R"("id":1,"alias":" A\"\\\u00e7\ud83d\ude00 ","contentType":"","base64":"x\n")"),
            {Job{1, " A\"\\\u00e7\U0001F600 ", std::nullopt, std::nullopt, "", "x\n",
                 std::nullopt}}},
        Accepted{"ArrayFormSevenElements",
                 R"([[5,"kitchen",null,null,"text/plain","QUJD",2]])",
                 {Job{5, "kitchen", std::nullopt, std::nullopt, "text/plain", "QUJD", 2}}},
        Accepted{"ArrayFormAllSet",
                 R"([[5,"k","h",9100,"t","b",0]])",
                 {Job{5, "k", "h", 9100, "t", "b", 0}}},
        Accepted{
            "OrderOfTheBodyKept",
            R"([{"id":3,"alias":"a","contentType":"c","base64":"b"},[1,"a",null,null,"c","b",null]])",
            {Job{3, "a", std::nullopt, std::nullopt, "c", "b", std::nullopt},
             Job{1, "a", std::nullopt, std::nullopt, "c", "b", std::nullopt}}},
        Accepted{"OneHundredTwentySevenLevels", nested_body(125), {required_job()}},
        // JSON sets no limit on a number's size: one that no double holds is still a
        // well-formed value of a key that is read over.
        Accepted{"NumbersBeyondDoubleInSkippedValues",
                 list_of(R"("big":1e400,)" + kRequired + R"(,"more":[-1E+999,)" +
                         huge_integer(400) + R"(,{"n":-)" + huge_integer(320) + "}]"),
                 {required_job()}},
        // Below the smallest double a number reads as 0: nothing to swap out.
        Accepted{"NumbersBelowDoubleInSkippedValues",
                 list_of(R"("tiny":1e-400,)" + kRequired + R"(,"more":[-0.0001E-999,)" +
                         huge_integer(400) + "e-800]"),
                 {required_job()}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// One body that must be refused. kind is the error's kind, and message is a piece its message must
// hold. An empty message matches every message, so those rows check the kind alone.
struct Refused {
    const char* name;
    std::string body;
    Kind kind;
    std::string message;  // must appear in the error's message
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const Refused& row, std::ostream* os) {
    *os << row.name;
}

class RefusedBodies : public testing::TestWithParam<Refused> {};

// Each refused body must give an error of the expected kind and never a partial list. The error
// must have a line of at least 1 and no library tag in its message.
TEST_P(RefusedBodies, GiveOneErrorAndNoList) {
    auto jobs = read_job_list(GetParam().body);
    // The streamed count is built only when this assertion fails, that is only when a list was
    // read, so value() is taken only then.
    ASSERT_FALSE(jobs.has_value()) << "read " << jobs.value().size() << " jobs";
    EXPECT_EQ(jobs.error().kind, GetParam().kind) << jobs.error().text();
    // A substring match, so a row needs to give only the part of the message that matters.
    EXPECT_NE(jobs.error().message.find(GetParam().message), std::string::npos)
        << jobs.error().text();
    // Lines count from 1 even when no byte was read, as the empty body shows in the position
    // table.
    EXPECT_GE(jobs.error().line, 1u);
    // The library's own tag is no part of what a reader of the log needs.
    EXPECT_EQ(jobs.error().message.find("json.exception"), std::string::npos)
        << jobs.error().text();
}

// The rows fix both the kinds and the order of checks. A duplicate or wrongly typed key is
// reported before a missing field, and the first missing field in field order is named. A number
// out of range is InvalidValue, while one with a fraction or exponent, or too long for u64, gives
// InvalidType. -0 is refused for an unsigned field. An eighth array element counts as trailing
// characters, and one bad job refuses the whole list. Bodies holding a NUL are built with an
// explicit length, so the bytes after it stay in the string.
INSTANTIATE_TEST_SUITE_P(
    Reader, RefusedBodies,
    testing::Values(
        Refused{"EmptyBody", "", Kind::Eof, "EOF"},
        Refused{"WhitespaceOnly", " \n\t\r ", Kind::Eof, "EOF"},
        Refused{"SingleObject", "{" + kRequired + "}", Kind::InvalidType,
                "invalid type: map, expected a sequence"},
        Refused{"Null", "null", Kind::InvalidType, "expected a sequence"},
        Refused{"ByteOrderMark", "\xEF\xBB\xBF[]", Kind::Syntax, "expected value"},
        Refused{"ElementNotAJob", "[1]", Kind::InvalidType,
                "invalid type: integer `1`, expected struct Job"},
        Refused{"Port65536", list_of(kRequired + R"(,"port":65536)"), Kind::InvalidValue,
                "invalid value: integer `65536`, expected u16"},
        Refused{"PortNegative", list_of(kRequired + R"(,"port":-1)"), Kind::InvalidValue,
                "invalid value: integer `-1`, expected u16"},
        Refused{"PortAsString", list_of(kRequired + R"(,"port":"9100")"), Kind::InvalidType,
                "invalid type: string \"9100\", expected u16"},
        Refused{"IdWithFraction", list_of(R"("id":1.0,"alias":"a","contentType":"c","base64":"b")"),
                Kind::InvalidType, "invalid type: floating point `1.0`, expected u64"},
        Refused{"IdWithExponent", list_of(R"("id":1e2,"alias":"a","contentType":"c","base64":"b")"),
                Kind::InvalidType, "expected u64"},
        Refused{"IdNegative", list_of(R"("id":-1,"alias":"a","contentType":"c","base64":"b")"),
                Kind::InvalidValue, "integer `-1`, expected u64"},
        Refused{"IdNegativeZero", list_of(R"("id":-0,"alias":"a","contentType":"c","base64":"b")"),
                Kind::InvalidValue, "integer `-0`, expected u64"},
        Refused{"IdAboveU64",
                list_of(R"("id":18446744073709551616,"alias":"a","contentType":"c","base64":"b")"),
                Kind::InvalidType, "expected u64"},
        Refused{"IdAsString", list_of(R"("id":"7","alias":"a","contentType":"c","base64":"b")"),
                Kind::InvalidType, "expected u64"},
        Refused{"Copies4294967296", list_of(kRequired + R"(,"copies":4294967296)"),
                Kind::InvalidValue, "integer `4294967296`, expected u32"},
        Refused{"CopiesBoolean", list_of(kRequired + R"(,"copies":true)"), Kind::InvalidType,
                "invalid type: boolean `true`, expected u32"},
        Refused{"AliasNull", list_of(R"("id":1,"alias":null,"contentType":"c","base64":"b")"),
                Kind::InvalidType, "invalid type: null, expected a string"},
        Refused{"IpNumber", list_of(kRequired + R"(,"ip":10)"), Kind::InvalidType,
                "expected a string"},
        Refused{"PortObject", list_of(kRequired + R"(,"port":{})"), Kind::InvalidType,
                "invalid type: map, expected u16"},
        Refused{"DuplicateId", list_of(kRequired + R"(,"id":8)"), Kind::DuplicateField,
                "duplicate field `id`"},
        Refused{"IpNullThenText", list_of(kRequired + R"(,"ip":null,"ip":"10.0.0.5")"),
                Kind::DuplicateField, "duplicate field `ip`"},
        Refused{"MissingAliasAndBase64", list_of(R"("id":1,"contentType":"c")"), Kind::MissingField,
                "missing field `alias`"},
        Refused{"EmptyObject", "[{}]", Kind::MissingField, "missing field `id`"},
        Refused{"MissingContentTypeBeforeBase64", list_of(R"("id":1,"alias":"a")"),
                Kind::MissingField, "missing field `contentType`"},
        Refused{"DuplicateBeforeMissing", list_of(R"("id":1,"id":2)"), Kind::DuplicateField,
                "duplicate field `id`"},
        Refused{"BadTypeBeforeMissing", list_of(R"("alias":5)"), Kind::InvalidType,
                "expected a string"},
        Refused{"ArrayFormSixElements", R"([[5,"kitchen",null,null,"text/plain","QUJD"]])",
                Kind::InvalidLength, "invalid length 6, expected struct Job with 7 elements"},
        Refused{"ArrayFormEmpty", "[[]]", Kind::InvalidLength,
                "invalid length 0, expected struct Job with 7 elements"},
        Refused{"ArrayFormEightElements", R"([[5,"kitchen",null,null,"text/plain","QUJD",2,3]])",
                Kind::TrailingCharacters, "trailing characters"},
        Refused{"ArrayFormNestedValue", R"([[5,"kitchen",[],null,"text/plain","QUJD",2]])",
                Kind::InvalidType, "invalid type: sequence, expected a string"},
        Refused{"TextAfterTheList", list_of(kRequired) + " x", Kind::TrailingCharacters,
                "trailing characters"},
        Refused{"SecondValueAfterTheList", "[] []", Kind::TrailingCharacters,
                "trailing characters"},
        Refused{"TrailingCommaInList", "[" + std::string("{") + kRequired + "},]",
                Kind::TrailingComma, "trailing comma"},
        Refused{"TrailingCommaInObject", list_of(kRequired + ", "), Kind::TrailingComma,
                "trailing comma"},
        Refused{"MissingComma", "[{" + kRequired + "}{" + kRequired + "}]", Kind::Syntax, ""},
        Refused{"UnclosedList", "[{" + kRequired + "}", Kind::Eof, "EOF"},
        Refused{"BadLiteralInSkippedValue", list_of(kRequired + R"(,"x":tru)"), Kind::Syntax, ""},
        Refused{"TrailingCommaInSkippedValue", list_of(kRequired + R"(,"x":[1,])"),
                Kind::TrailingComma, "trailing comma"},
        Refused{"LoneSurrogateInSkippedValue", list_of(kRequired + R"(,"x":"\ud800")"),
                Kind::Syntax, ""},
        Refused{"InvalidUtf8InText", list_of(kRequired + ",\"x\":\"\xC3\x28\""), Kind::Syntax, ""},
        Refused{"ControlCharacterInText", list_of(kRequired + ",\"x\":\"a\tb\""), Kind::Syntax, ""},
        Refused{"Comment", "[/* none */]", Kind::Syntax, ""},
        Refused{"LeadingZero", list_of(kRequired + R"(,"port":09100)"), Kind::Syntax, ""},
        Refused{"BadSecondJobDropsTheFirst", "[{" + kRequired + "},{\"id\":1}]", Kind::MissingField,
                "missing field `alias`"},
        Refused{"OneHundredTwentyEightLevels", nested_body(126), Kind::RecursionLimit,
                "recursion limit exceeded"},
        Refused{"NulAfterTheList", std::string("[]\0{not json", 13), Kind::TrailingCharacters,
                "trailing characters"},
        Refused{"NulAfterAJobAndWhitespace", list_of(kRequired) + std::string(" \n\0", 3),
                Kind::TrailingCharacters, "trailing characters"},
        Refused{"NulInsideTheList", std::string("[\0]", 3), Kind::Syntax, ""},
        Refused{"IdBeyondDouble",
                list_of(R"("id":1e400,"alias":"a","contentType":"c","base64":"b")"),
                Kind::InvalidType, "invalid type: floating point `1e400`, expected u64"},
        Refused{"IdBeyondDoubleAsAFraction",
                list_of(R"("id":0.1e310,"alias":"a","contentType":"c","base64":"b")"),
                Kind::InvalidType, "invalid type: floating point `0.1e310`, expected u64"},
        Refused{"CopiesBeyondDoubleWithANegativeExponent",
                list_of(kRequired + R"(,"copies":)" + huge_integer(400) + "e-10"),
                Kind::InvalidType, "floating point `" + huge_integer(400) + "e-10`, expected u32"},
        Refused{"PortOf400Digits", list_of(kRequired + R"(,"port":)" + huge_integer(400)),
                Kind::InvalidType, "floating point `" + huge_integer(400) + "`, expected u16"},
        Refused{"CopiesBeyondDoubleInArrayForm", R"([[5,"k",null,null,"t","b",-1e999]])",
                Kind::InvalidType, "invalid type: floating point `-1e999`, expected u32"},
        Refused{"NumberBeyondDoubleAsTheBody", "1e400", Kind::InvalidType,
                "invalid type: floating point `1e400`, expected a sequence"},
        Refused{"NumberBeyondDoubleAsAJob", "[1e400]", Kind::InvalidType,
                "floating point `1e400`, expected struct Job"},
        Refused{"NumberBeyondDoubleAfterTheList", "[] 1e400", Kind::TrailingCharacters,
                "trailing characters"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Where an error must point. line counts from 1, and column is the 1-based place on that line of
// the last byte read, or 0 when none was.
struct Position {
    const char* name;
    std::string body;
    std::size_t line;
    std::size_t column;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const Position& row, std::ostream* os) {
    *os << row.name;
}

class ErrorPositions : public testing::TestWithParam<Position> {};

// The position is where reading stopped: the last byte read, 1-based on its line.
TEST_P(ErrorPositions, PointAtTheLastByteRead) {
    auto jobs = read_job_list(GetParam().body);
    ASSERT_FALSE(jobs.has_value());
    EXPECT_EQ(jobs.error().line, GetParam().line) << jobs.error().text();
    EXPECT_EQ(jobs.error().column, GetParam().column) << jobs.error().text();
    // The same place must also appear in the error's text, in the form " at line L column C".
    EXPECT_NE(jobs.error().text().find(" at line " + std::to_string(GetParam().line) + " column " +
                                       std::to_string(GetParam().column)),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, ErrorPositions,
    testing::Values(Position{"EmptyBody", "", 1, 0},
                    Position{"NumberOnThirdLine", "[\n{\"id\":1,\n\"port\":65536}]", 3, 12},
                    Position{"NumberAtTheEnd", "7", 1, 1},
                    Position{"DuplicateKey", "[{\"id\":1,\"id\":2}]", 1, 13},
                    Position{"MissingFieldAtClosingBrace", "[\n  {}\n]", 2, 4},
                    Position{"TrailingCharacters", "[]\n\n  x", 3, 3},
                    Position{"NulAfterTheList", std::string("[]\n \0x", 6), 2, 2},
                    Position{"IdBeyondDoubleAtItsLastDigit", "[\n{\"id\":1e400}]", 2, 11},
                    Position{"OpeningBracketOfLevel128", nested_body(126), 1,
                             kRequired.size() + 7 + 126}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// read_job takes one job, not a list. The object and the seven-element array with null optionals
// give the same job, and a bare number is refused with its whole message checked.
TEST(ReadJob, ReadsOneJobInEitherForm) {
    auto object = read_job("{" + kRequired + "}");
    ASSERT_TRUE(object.has_value()) << object.error().text();
    EXPECT_EQ(object.value(), required_job());

    auto array = read_job(R"([7,"kitchen",null,null,"text/plain","QUJD",null])");
    ASSERT_TRUE(array.has_value()) << array.error().text();
    EXPECT_EQ(array.value(), required_job());

    auto scalar = read_job("7");
    ASSERT_FALSE(scalar.has_value());
    EXPECT_EQ(scalar.error().message, "invalid type: integer `7`, expected struct Job");
}

// job_field_index maps each key to its place in the array form, id first and copies last, and
// gives nothing for any other key. The match is exact, so a case change, a leading space or a
// trailing NUL each miss; the NUL key is built with length 3 so the NUL is kept.
TEST(JobFieldIndex, MatchesTheSevenKeysExactly) {
    const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
        {"id", 0},
        {"alias", 1},
        {"ip", 2},
        {"port", 3},
        {"contentType", 4},
        {"base64", 5},
        {"copies", 6},
        {"ID", std::nullopt},
        {"contenttype", std::nullopt},
        {" id", std::nullopt},
        {"", std::nullopt},
        {std::string("id\0", 3), std::nullopt},
    };
    for (const auto& [key, index] : cases) {
        // The key is streamed so a failure names its case.
        EXPECT_EQ(job_field_index(key), index) << key;
    }
}

}  // namespace
}  // namespace tarvio::cloud
