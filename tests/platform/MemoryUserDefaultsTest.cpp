/*
 * Checks that the in-memory user defaults keep a value together with its kind, so a getter of
 * another kind answers nothing instead of converting.
 */
#include "support/MemoryUserDefaults.hpp"

#include <gtest/gtest.h>

namespace bexil {
namespace {

TEST(MemoryUserDefaultsTest, KindsStayApart) {
    MemoryUserDefaults defaults;
    EXPECT_FALSE(defaults.contains("a"));
    defaults.setString("a", "1");
    EXPECT_EQ(defaults.string("a"), "1");
    EXPECT_FALSE(defaults.integer("a"));
    EXPECT_FALSE(defaults.data("a"));
    EXPECT_FALSE(defaults.boolean("a"));
    // Writing the same key with another kind replaces the value: the string "1" is gone
    // afterwards.
    defaults.setInteger("a", 1);
    EXPECT_EQ(defaults.integer("a"), 1);
    EXPECT_FALSE(defaults.string("a"));
    // A stored false must come back as false, not as a missing value.
    defaults.setBoolean("b", false);
    EXPECT_EQ(defaults.boolean("b"), false);
    EXPECT_FALSE(defaults.integer("b"));
    const Bytes bytes{0, 1, 255};
    defaults.setData("c", bytes);
    EXPECT_EQ(defaults.data("c"), bytes);
    EXPECT_TRUE(defaults.contains("c"));
    defaults.remove("c");
    EXPECT_FALSE(defaults.contains("c"));
    EXPECT_FALSE(defaults.data("c"));
    defaults.remove("never-set");
}

}  // namespace
}  // namespace bexil
