#include "shared/util/NonceWindow.hpp"

#include <gtest/gtest.h>

namespace bexil {
namespace {

Bytes nonce(std::uint8_t tag) {
    Bytes bytes(12, 0xA5);
    bytes.back() = tag;
    return bytes;
}

TEST(NonceWindowTest, RefusesARepeatAndForgetsTheOldestPastItsBound) {
    NonceWindow window(3);
    for (std::uint8_t tag : {1, 2, 3}) EXPECT_TRUE(window.admit(nonce(tag))) << int(tag);
    // A refused repeat changes nothing.
    EXPECT_FALSE(window.admit(nonce(2)));
    EXPECT_EQ(window.size(), 3u);

    // A fourth nonce pushes out the first one, and the bound holds.
    EXPECT_TRUE(window.admit(nonce(4)));
    EXPECT_EQ(window.size(), 3u);
    for (std::uint8_t tag : {2, 3, 4}) EXPECT_FALSE(window.admit(nonce(tag))) << int(tag);
    EXPECT_TRUE(window.admit(nonce(1)));
    EXPECT_FALSE(window.admit(nonce(3)));
    EXPECT_TRUE(window.admit(nonce(2)));

    // Many more than the bound keep it at the bound.
    for (int i = 0; i < 1000; ++i) window.admit(Bytes{std::uint8_t(i), std::uint8_t(i >> 8)});
    EXPECT_EQ(window.size(), 3u);
}

TEST(NonceWindowTest, ResetForgetsEverything) {
    NonceWindow window;
    EXPECT_EQ(window.capacity(), NonceWindow::kDefaultCapacity);
    EXPECT_TRUE(window.admit(nonce(7)));
    window.reset();
    EXPECT_EQ(window.size(), 0u);
    EXPECT_TRUE(window.admit(nonce(7)));
}

}  // namespace
}  // namespace bexil
