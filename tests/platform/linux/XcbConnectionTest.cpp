#include "platform/linux/XcbConnection.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "support/XvfbSuite.hpp"

namespace bexil {
namespace {

class XcbConnectionTest : public testing::XvfbSuite {
protected:
    void SetUp() override {
        if (!display_) GTEST_SKIP() << whyNot_;
    }
};

std::optional<std::uint32_t> mark(XcbConnection& x) {
    auto value = x.property(x.root(), x.atom("BEXIL_TEST_MARK"), XCB_ATOM_CARDINAL);
    if (!value || value->size() != sizeof(std::uint32_t)) return std::nullopt;
    std::uint32_t number = 0;
    std::memcpy(&number, value->data(), sizeof number);
    return number;
}

// A request sent just before a connection goes takes effect, whether or not
// its sender flushed it: the server may drop what it has not read from a
// client that hung up.
TEST_F(XcbConnectionTest, ARequestSentJustBeforeTheConnectionGoesIsCarriedOut) {
    XcbConnection reader(display_->name());
    ASSERT_TRUE(reader.isOpen());
    for (bool flushed : {false, true}) {
        for (std::uint32_t round = 1; round <= 40; ++round) {
            {
                XcbConnection x(display_->name());
                ASSERT_TRUE(x.isOpen());
                xcb_change_property(x.get(), XCB_PROP_MODE_REPLACE, x.root(), x.atom("BEXIL_TEST_MARK"),
                                    XCB_ATOM_CARDINAL, 32, 1, &round);
                if (flushed) x.flush();
            }
            ASSERT_EQ(mark(reader), round) << (flushed ? "flushed" : "left as sent") << ", round " << round;
        }
    }
}

}  // namespace
}  // namespace bexil
