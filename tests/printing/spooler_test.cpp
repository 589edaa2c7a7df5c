/*
 * Drives print_spooler_job against RecordingSpooler, which logs every spooler call as a string
 * (failed ones with " failed" added), keeps each written document and counts open handles. It can
 * also be told to fail one operation at a given document, counted from 1. Each copy must become
 * its own document of one page inside a single open and close. A failure must end whatever was
 * already started and release the handle. Bad input must be refused before the spooler is touched
 * at all.
 */
#include "printing/spooler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "printing/test_bytes.h"
#include "support/recording_spooler.h"

namespace tarvio::printing {
namespace {

using namespace test_bytes;
using test::RecordingSpooler;
using Op = RecordingSpooler::Op;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Every start_document call is expected to log this document name and data type.
const char* const kStart = "start_document(Tarvio Print Job, RAW)";
// The tests' payload decodes to "Hello", and each document is that plus the feed-and-cut bytes: 5
// + 6 = 11 bytes, the size logged as write(11).
const Bytes kHelloDocument = concat({bytes("Hello"), kFeedCut});

TEST(SpoolerJob, EachCopyIsOneRawDocumentOfOnePage) {
    RecordingSpooler spooler;
    // Two copies give two complete documents between one open and one close.
    ASSERT_TRUE(print_spooler_job(spooler, "kitchen", "SGVsbG8=", 2));
    EXPECT_THAT(spooler.calls(), ElementsAre("open(kitchen)", kStart, "start_page", "write(11)",
                                             "end_page", "end_document", kStart, "start_page",
                                             "write(11)", "end_page", "end_document", "close"));
    EXPECT_THAT(spooler.writes(), ElementsAre(kHelloDocument, kHelloDocument));
    EXPECT_EQ(spooler.open_handles(), 0);
}

// An empty payload still prints a document made of only the feed-and-cut bytes.
TEST(SpoolerJob, EmptyPayloadIsFeedAndCut) {
    RecordingSpooler spooler;
    ASSERT_TRUE(print_spooler_job(spooler, "kitchen", "", 1));
    EXPECT_THAT(spooler.writes(), ElementsAre(kFeedCut));
}

// A copy count of zero is treated as one.
TEST(SpoolerJob, ZeroCopiesPrintsOne) {
    RecordingSpooler spooler;
    ASSERT_TRUE(print_spooler_job(spooler, "kitchen", "SGVsbG8=", 0));
    EXPECT_THAT(spooler.writes(), ElementsAre(kHelloDocument));
}

TEST(SpoolerJob, EndOfPageResultIsNotLookedAt) {
    RecordingSpooler spooler;
    // The first document's end_page fails, yet the job succeeds and both copies are written.
    spooler.fail(Op::EndPage, 1);
    ASSERT_TRUE(print_spooler_job(spooler, "kitchen", "SGVsbG8=", 2));
    EXPECT_THAT(spooler.writes(), ElementsAre(kHelloDocument, kHelloDocument));
}

TEST(SpoolerJob, NameGoesToTheSpoolerAsUtf8) {
    RecordingSpooler spooler;
    // The name with non-ASCII letters must reach open unchanged.
    ASSERT_TRUE(print_spooler_job(spooler, "Mutfak Yazıcı", "SGVsbG8=", 1));
    EXPECT_EQ(spooler.calls().front(), "open(Mutfak Yazıcı)");
}

TEST(SpoolerJob, RefusedBeforeTheSpoolerIsCalled) {
    RecordingSpooler spooler;
    // The 7-character payload is not a multiple of four. The error wraps its cause, so its chain
    // has two links.
    auto bad_payload = print_spooler_job(spooler, "kitchen", "SGVsbG8", 1);
    ASSERT_FALSE(bad_payload);
    EXPECT_EQ(bad_payload.error().outermost(), "Failed to decode base64 data");
    EXPECT_EQ(bad_payload.error().chain().size(), 2u);

    // The explicit length keeps the embedded NUL at index 3; built from the bare literal, the view
    // would stop at "kit".
    auto nul_name = print_spooler_job(spooler, std::string_view("kit\0chen", 8), "SGVsbG8=", 1);
    ASSERT_FALSE(nul_name);
    EXPECT_EQ(nul_name.error().display(),
              "Failed to convert printer name to CString: nul byte found in provided data at "
              "position: 3");
    // Neither refused call reached the spooler.
    EXPECT_THAT(spooler.calls(), IsEmpty());
}

// One failure row. `op` fails on document number `document` of `copies`. `calls` is the exact
// expected log, and `documents_printed` is how many documents the recorder kept as written.
struct FailureCase {
    const char* name;
    Op op;
    std::uint32_t document;
    std::uint32_t copies;
    const char* error;
    std::vector<std::string> calls;
    std::size_t documents_printed;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const FailureCase& row, std::ostream* os) {
    *os << row.name;
}

class SpoolerFailures : public ::testing::TestWithParam<FailureCase> {};

// Runs the job with one injected failure and checks the error text, the full call log, the
// documents written and that no handle is left open.
TEST_P(SpoolerFailures, EndsWhatWasStartedAndReleasesTheHandle) {
    const auto& c = GetParam();
    RecordingSpooler spooler;
    spooler.fail(c.op, c.document);

    auto printed = print_spooler_job(spooler, "kitchen", "SGVsbG8=", c.copies);

    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error().display(), c.error);
    EXPECT_THAT(spooler.calls(), ElementsAreArray(c.calls));
    EXPECT_EQ(spooler.writes().size(), c.documents_printed);
    EXPECT_EQ(spooler.open_handles(), 0);
}

// The logged calls of one document that succeeds.
const std::vector<std::string> kOneDocument = {kStart, "start_page", "write(11)", "end_page",
                                               "end_document"};

// Joins call lists in order, so multi-document logs can be built from kOneDocument.
std::vector<std::string> calls(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// After a failed start_page only end_document runs, since no page was begun. After a failed write,
// end_page and end_document both still run. A failed start_document or end_document stops the
// remaining copies, leaving close as the only call after it.
INSTANTIATE_TEST_SUITE_P(
    SpoolerJob, SpoolerFailures,
    ::testing::Values(
        FailureCase{"open",
                    Op::Open,
                    1,
                    1,
                    "Could not open printer 'kitchen': no such printer",
                    {"open(kitchen) failed"},
                    0},
        FailureCase{
            "start_document_second_of_three", Op::StartDocument, 2, 3, "StartDocPrinter failed",
            calls({{"open(kitchen)"}, kOneDocument, {std::string(kStart) + " failed", "close"}}),
            1},
        FailureCase{"start_page",
                    Op::StartPage,
                    1,
                    2,
                    "StartPagePrinter failed",
                    {"open(kitchen)", kStart, "start_page failed", "end_document", "close"},
                    0},
        FailureCase{"write_second_of_three", Op::Write, 2, 3, "WritePrinter failed",
                    calls({{"open(kitchen)"},
                           kOneDocument,
                           {kStart, "start_page", "write(11) failed", "end_page", "end_document",
                            "close"}}),
                    1},
        // The spooler refused the second document when it was finished: it did not
        // print, and the third is not tried.
        FailureCase{"end_document_second_of_three", Op::EndDocument, 2, 3, "EndDocPrinter failed",
                    calls({{"open(kitchen)"},
                           kOneDocument,
                           {kStart, "start_page", "write(11)", "end_page", "end_document failed",
                            "close"}}),
                    2}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tarvio::printing
