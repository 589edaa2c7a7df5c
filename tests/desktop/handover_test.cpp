// The hand-over message that a second start sends to the first, on every
// platform.
#include <gtest/gtest.h>

#include "desktop/single_instance.h"

namespace tarvio::desktop {
namespace {

TEST(Handover, MessageAndItsPieces) {
    EXPECT_EQ(handover_message("/home/u", {"/usr/bin/t", "--x", "a b"}),
              "/home/u|/usr/bin/t|--x|a b");
    EXPECT_EQ(parse_handover("/home/u|/usr/bin/t|--x"),
              (Handover{"/home/u", {"/usr/bin/t", "--x"}}));
    EXPECT_EQ(parse_handover(""), (Handover{"", {}}));
    EXPECT_EQ(parse_handover("/c|a||b"), (Handover{"/c", {"a", "", "b"}}));
    EXPECT_EQ(parse_handover("/c\xff|a"), (Handover{"/c\xEF\xBF\xBD", {"a"}}));
}

}  // namespace
}  // namespace tarvio::desktop
