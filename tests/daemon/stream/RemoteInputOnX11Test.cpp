#include <gtest/gtest.h>

#include <cstdlib>

#include <xcb/xcb.h>

#include <boost/asio/io_context.hpp>

#include "daemon/stream/RemoteInputController.hpp"
#include "platform/linux/XTestInputEventPoster.hpp"
#include "support/XcbTestWindow.hpp"
#include "support/XvfbSuite.hpp"

namespace bexil::stream {
namespace {

using testing::XcbTestWindow;
using testing::XvfbSuite;
using Event = XcbTestWindow::Event;

// Real input through XTest into a real window on a private X server.
class RemoteInputOnX11Test : public XvfbSuite {
protected:
    void SetUp() override {
        if (!display_) GTEST_SKIP() << whyNot_;
        window_ = std::make_unique<XcbTestWindow>(
            display_->name(), XcbTestWindow::Options{.x = 200, .y = 100, .width = 401, .height = 301});
        poster_ = std::make_shared<XTestInputEventPoster>(display_->name());
        ASSERT_TRUE(poster_->isAvailable());
        input_ = std::make_shared<RemoteInputController>(poster_, main_.get_executor());
        input_->setTarget(window_->id(), 4242, false);
    }
    void TearDown() override {
        input_.reset();
        poster_.reset();
        window_.reset();
    }

    bool waitFor(std::uint8_t type, std::size_t count) {
        input_->waitUntilIdle();
        return window_->waitForEvents(
            [&](const auto& events) { return XcbTestWindow::ofType(events, type).size() >= count; });
    }

    boost::asio::io_context main_;
    std::unique_ptr<XcbTestWindow> window_;
    std::shared_ptr<XTestInputEventPoster> poster_;
    std::shared_ptr<RemoteInputController> input_;
};

TEST_F(RemoteInputOnX11Test, TapsLandWhereTheFractionPointsAndADoubleTapPressesTwice) {
    struct Case {
        double x, y;
    };
    std::vector<Case> cases = {{0.5, 0.5}, {0.1, 0.9}, {0.99, 0.01}};
    for (std::size_t i = 0; i < cases.size(); ++i) input_->tap(cases[i].x, cases[i].y);
    ASSERT_TRUE(waitFor(XCB_BUTTON_RELEASE, cases.size()));
    auto presses = XcbTestWindow::ofType(window_->events(), XCB_BUTTON_PRESS);
    ASSERT_EQ(presses.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(presses[i].detail, 1);
        EXPECT_NEAR(presses[i].x, cases[i].x * 401, 1.0) << i;
        EXPECT_NEAR(presses[i].y, cases[i].y * 301, 1.0) << i;
        EXPECT_NEAR(presses[i].rootX, 200 + cases[i].x * 401, 1.0) << i;
    }

    input_->doubleTap(0.25, 0.25);
    ASSERT_TRUE(waitFor(XCB_BUTTON_RELEASE, cases.size() + 2));
    presses = XcbTestWindow::ofType(window_->events(), XCB_BUTTON_PRESS);
    ASSERT_EQ(presses.size(), cases.size() + 2);
    EXPECT_EQ(presses[3].x, presses[4].x);
    EXPECT_EQ(presses[3].y, presses[4].y);

    input_->longPress(0.5, 0.5);
    ASSERT_TRUE(waitFor(XCB_BUTTON_RELEASE, cases.size() + 3));
    EXPECT_EQ(XcbTestWindow::ofType(window_->events(), XCB_BUTTON_PRESS).back().detail, 3);
}

TEST_F(RemoteInputOnX11Test, DragHoldsTheButtonThroughTenMotionSteps) {
    input_->drag(0.1, 0.5, 0.9, 0.5);
    ASSERT_TRUE(waitFor(XCB_BUTTON_RELEASE, 1));
    auto events = window_->events();
    std::size_t press = 0, release = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].type == XCB_BUTTON_PRESS) press = i;
        if (events[i].type == XCB_BUTTON_RELEASE) release = i;
    }
    std::vector<Event> held;
    for (std::size_t i = press + 1; i < release; ++i)
        if (events[i].type == XCB_MOTION_NOTIFY) held.push_back(events[i]);
    ASSERT_EQ(held.size(), 10u);
    EXPECT_TRUE(held.front().state & XCB_BUTTON_MASK_1);
    EXPECT_NEAR(events[press].x, 40, 1.0);
    EXPECT_NEAR(held.back().x, 361, 1.0);
    EXPECT_NEAR(events[release].x, 361, 1.0);
}

TEST_F(RemoteInputOnX11Test, ScrollPressesTheWheelButtonsOfEachDirection) {
    input_->scroll(0, 10, 0.5, 0.5);   // wheel -30: down
    input_->scroll(0, -10, 0.5, 0.5);  // up
    input_->scroll(10, 0, 0.5, 0.5);   // right
    input_->scroll(-10, 0, 0.5, 0.5);  // left
    ASSERT_TRUE(waitFor(XCB_BUTTON_PRESS, 4));
    std::vector<int> buttons;
    for (const auto& press : XcbTestWindow::ofType(window_->events(), XCB_BUTTON_PRESS))
        buttons.push_back(press.detail);
    EXPECT_EQ(buttons, (std::vector<int>{5, 4, 7, 6}));
}

TEST_F(RemoteInputOnX11Test, TypedTextArrivesAsTheKeysymsOfEachCharacter) {
    input_->typeText("aB\xe2\x82\xac\n");
    // a; Shift, b; the euro sign; Return.
    ASSERT_TRUE(waitFor(XCB_KEY_RELEASE, 5));
    EXPECT_EQ(window_->typedKeysyms(), (std::vector<std::uint32_t>{'a', 'B', 0x20ac, 0xff0d}));
}

TEST_F(RemoteInputOnX11Test, KeysForAClosedWindowAreDropped) {
    window_->destroy();
    input_->typeText("x");
    input_->tap(0.5, 0.5);
    input_->waitUntilIdle();
    EXPECT_TRUE(window_->events().empty());
    EXPECT_FALSE(input_->windowFocused());
}

// A suite of its own, so the German layout ends with its X server.
class RemoteInputOnAGermanLayoutTest : public RemoteInputOnX11Test {
protected:
    void SetUp() override {
        if (!display_) GTEST_SKIP() << whyNot_;
        if (std::system("command -v setxkbmap >/dev/null 2>&1") != 0) GTEST_SKIP() << "setxkbmap is not installed";
        ASSERT_EQ(std::system(("setxkbmap -display " + display_->name() + " de").c_str()), 0);
        RemoteInputOnX11Test::SetUp();
    }
};

TEST_F(RemoteInputOnAGermanLayoutTest, CharactersComeOutAsTypedWhateverKeysTheyNeedThere) {
    // Shift+2 there, AltGr+Q, Shift+7, a key of its own, Shift+period, and
    // the key a US keyboard has for z.
    input_->typeText("\"@/+:z");
    // Each with Shift but the last.
    ASSERT_TRUE(waitFor(XCB_KEY_RELEASE, 11));
    EXPECT_EQ(window_->typedKeysyms(), (std::vector<std::uint32_t>{'"', '@', '/', '+', ':', 'z'}));
}

}  // namespace
}  // namespace bexil::stream
