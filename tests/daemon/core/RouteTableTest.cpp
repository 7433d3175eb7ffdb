#include "daemon/core/RouteTable.hpp"

#include <gtest/gtest.h>

namespace bexil {
namespace {

TEST(RouteTableTest, KeepsTheFirstRouteAndEveryOwnerOfAnAction) {
    RouteTable table;
    table.add("first", {PacketRoute::ignored(WSAction::pong), PacketRoute::now(WSAction::ping, [](auto&, auto&) {})});
    table.add("second", {PacketRoute::unknown(WSAction::ping)});

    EXPECT_EQ(table[WSAction::ping].reply, RouteReply::immediate);
    EXPECT_EQ(table.owners(WSAction::ping), (std::vector<std::string_view>{"first", "second"}));
    EXPECT_EQ(table.owners(WSAction::pong), (std::vector<std::string_view>{"first"}));
    // An action nobody routes has no owner and is answered as unknown.
    EXPECT_TRUE(table.owners(WSAction::gitDiff).empty());
    EXPECT_EQ(table[WSAction::gitDiff].reply, RouteReply::unknown);
}

}  // namespace
}  // namespace bexil
