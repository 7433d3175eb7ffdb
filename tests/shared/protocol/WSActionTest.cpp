#include "shared/protocol/WSAction.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace bexil {
namespace {

TEST(WSActionTest, EveryActionRoundTripsAndIsDistinct) {
    std::set<std::string_view> wires, names;
    for (auto action : kAllWSActions) {
        auto wire = rawValue(action);
        EXPECT_EQ(actionFromRawValue(wire), action) << wire;
        wires.insert(wire);
        names.insert(caseName(action));
    }
    EXPECT_EQ(wires.size(), kWSActionCount);
    EXPECT_EQ(names.size(), kWSActionCount);
}

}  // namespace
}  // namespace bexil
