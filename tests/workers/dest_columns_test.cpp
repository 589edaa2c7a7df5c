/*
 * Checks the mapping between print targets and the four destination columns stored for a job
 * (type, host, port, queue). dest_columns splits a target into columns, and target_of rebuilds a
 * target from them or returns a DestFault. Tests cover three things: the round trip for every
 * target kind, the default raw port when the port column is empty, and the fault reported for each
 * unusable combination.
 */
#include "workers/dest_columns.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvio::workers {
namespace {

using printing::PrintTarget;

// One target paired with the exact column values it must produce.
struct StoredTarget {
    PrintTarget target;
    std::string type;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> queue;
};

// Each target is written to the columns and read back from them unchanged.
TEST(DestColumnsTest, TargetsGoToTheirColumnsAndBack) {
    const StoredTarget cases[] = {
        {printing::Raw9100{"192.168.1.50", 9101}, "Raw9100", "192.168.1.50", 9101, std::nullopt},
        {printing::Queue{"Bar"}, "Queue", std::nullopt, std::nullopt, "Bar"},
        {printing::SpoolerQueue{"Kitchen"}, "Spooler", std::nullopt, std::nullopt, "Kitchen"},
    };
    for (const StoredTarget& c : cases) {
        SCOPED_TRACE(c.type);
        const DestColumns columns = dest_columns(c.target);
        EXPECT_EQ(columns.type, c.type);
        EXPECT_EQ(columns.host, c.host);
        EXPECT_EQ(columns.port, c.port);
        EXPECT_EQ(columns.queue, c.queue);
        // The expected columns are fed back in, so this checks the read path independently of
        // dest_columns.
        const auto read = target_of(c.type, c.host, c.port, c.queue);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, c.target);
    }
}

TEST(DestColumnsTest, RawRowWithoutPortPrintsOnTheRawPort) {
    // An empty port column reads as 9100.
    const auto read = target_of("Raw9100", "10.0.0.5", std::nullopt, std::nullopt);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, PrintTarget(printing::Raw9100{"10.0.0.5", 9100}));
}

// Columns that name no target: exact type texts, and the column each type needs.
TEST(DestColumnsTest, ColumnsThatNameNoTargetSayWhy) {
    struct Case {
        std::string type;
        std::optional<std::string> host;
        std::optional<std::string> queue;
        DestFault fault;
    };
    // Type text must match exactly: a lowercase letter, a trailing space or an empty type are all
    // unknown. A known type whose needed column is missing names that column, even when other
    // columns are filled.
    const Case cases[] = {
        {"Raw9100", std::nullopt, "Kitchen", DestFault::MissingHost},
        {"Queue", "127.0.0.1", std::nullopt, DestFault::MissingQueue},
        {"Spooler", "127.0.0.1", std::nullopt, DestFault::MissingQueue},
        {"raw9100", "127.0.0.1", std::nullopt, DestFault::UnknownType},
        {"Spooler ", std::nullopt, "Kitchen", DestFault::UnknownType},
        {"", "127.0.0.1", "Kitchen", DestFault::UnknownType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type '" + c.type + "'");
        // Port 9100 is passed every time, so only type, host and queue decide the fault.
        const auto read = target_of(c.type, c.host, 9100, c.queue);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.fault);
    }
}

}  // namespace
}  // namespace tarvio::workers
