/*
 * Tests how remote gestures, text and button names become input events on a window. Calls on the
 * controller queue work that a separate thread posts, here to a poster that writes each event down
 * as text, so tests wait for idle before they take the list. Positions arrive as fractions of the
 * window and come out as screen points. A second fixture blocks that thread inside a pause to see
 * what becomes of input that piles up. The last test enters one layer higher, through the handler
 * that reads the strings of a packet and calls the controller.
 */
#include "daemon/stream/RemoteInputController.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <condition_variable>

#include "daemon/stream/RemoteInputHandler.hpp"

namespace bexil::stream {
namespace {

// Records every event as text, and the pauses between them.
class RecordingPoster final : public InputEventPoster {
public:
    std::optional<ScreenRect> windowBounds(std::uint32_t windowId) override {
        std::lock_guard lock(mutex);
        if (auto found = windows.find(windowId); found != windows.end()) return found->second;
        return std::nullopt;
    }
    void raiseWindow(std::int32_t pid, std::uint32_t windowId) override {
        record("raise " + std::to_string(pid) + " " + std::to_string(windowId));
    }
    void postMouse(MouseEventType type, ScreenPoint point, std::optional<std::int64_t> clickState) override {
        // Indexed by the enum's value, so the names must stay in the enum's order.
        static const char* names[] = {"moved", "leftDown", "leftUp", "rightDown", "rightUp", "leftDragged"};
        std::string line = std::string(names[int(type)]) + " " + trim(point.x) + "," + trim(point.y);
        if (clickState) line += " click " + std::to_string(*clickState);
        record(line);
    }
    void postScrollWheel(std::int32_t vertical, std::int32_t horizontal) override {
        record("wheel " + std::to_string(vertical) + " " + std::to_string(horizontal));
    }
    void postKey(bool down, std::uint16_t keyCode, std::uint64_t flags) override {
        record(std::string(down ? "down " : "up ") + std::to_string(keyCode) + " " + std::to_string(flags));
    }
    void postUnicodeKey(bool down, const std::string& character) override {
        record(std::string(down ? "udown " : "uup ") + character);
    }

    static std::string trim(double value) {
        // Six decimals are written: 300 gives 300.000000, which loses its zeros and then the bare
        // point. The point is what keeps the zeros of the whole part from going as well.
        std::string text = std::to_string(value);
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
        return text;
    }
    void record(std::string line) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(line));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        // Leaves an empty list behind, so each comparison sees just what was posted since the last
        // take.
        return std::exchange(events, {});
    }

    // Guards events, which the queue thread fills and the test thread empties, and the look-ups in
    // windows. Tests fill that map without the lock, but before they queue any input.
    std::mutex mutex;
    std::map<std::uint32_t, ScreenRect> windows;
    std::vector<std::string> events;
};

class RemoteInputControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Left 100, top 50, width 400, height 300, so the fractions 0.5, 0.5 mean the point
        // 300,200.
        poster_->windows[7] = {100, 50, 400, 300};
        input_->setTarget(7, 99, false);
    }
    std::vector<std::string> run() {
        // Without the wait, events still to be posted would be missed. It also has to come before
        // a test reads pauses_, which the queue thread fills without a lock.
        input_->waitUntilIdle();
        return poster_->take();
    }

    boost::asio::io_context main_;
    std::shared_ptr<RecordingPoster> poster_ = std::make_shared<RecordingPoster>();
    std::vector<int> pauses_;
    std::shared_ptr<RemoteInputController> input_ = std::make_shared<RemoteInputController>(
        poster_, main_.get_executor(),
        [this](std::chrono::milliseconds delay) { pauses_.push_back(int(delay.count())); });
};

TEST_F(RemoteInputControllerTest, FractionsMapToTheWindowAndBelowTheSimulatorStrip) {
    ScreenRect bounds{100, 50, 400, 300};
    EXPECT_EQ(RemoteInputController::mapPoint(bounds, false, 0, 0), (ScreenPoint{100, 50}));
    EXPECT_EQ(RemoteInputController::mapPoint(bounds, false, 1, 1), (ScreenPoint{500, 350}));
    // With the simulator flag the top 52 points are left out: the top edge is 50 + 52 = 102, and
    // the fractions spread over the remaining 248, so the bottom stays at 350.
    EXPECT_EQ(RemoteInputController::mapPoint(bounds, true, 0, 0), (ScreenPoint{100, 102}));
    EXPECT_EQ(RemoteInputController::mapPoint(bounds, true, 0.5, 1), (ScreenPoint{300, 350}));
}

TEST_F(RemoteInputControllerTest, TapRaisesOnceThenClicksWithItsPauses) {
    input_->tap(0.5, 0.5);
    EXPECT_EQ(run(), (std::vector<std::string>{"raise 99 7", "moved 300,200", "leftDown 300,200", "leftUp 300,200"}));
    EXPECT_EQ(pauses_, (std::vector<int>{100, 10, 30}));
    EXPECT_TRUE(input_->windowFocused());

    // No raise this time, since the window still counts as focused. The two presses carry the
    // click counts 1 and 2, while a single tap carries none.
    input_->doubleTap(0, 1);
    EXPECT_EQ(run(), (std::vector<std::string>{"moved 100,350", "leftDown 100,350 click 1", "leftUp 100,350 click 1",
                                               "leftDown 100,350 click 2", "leftUp 100,350 click 2"}));
    // A new target is raised again.
    input_->setTarget(7, 99, false);
    input_->longPress(1, 0);
    EXPECT_EQ(run(), (std::vector<std::string>{"raise 99 7", "rightDown 500,50", "rightUp 500,50"}));
}

TEST_F(RemoteInputControllerTest, GesturesOnAWindowThatIsGoneAreDropped) {
    // The poster knows no window 8, so windowBounds gives nothing. Not even the raise is posted,
    // and the window does not count as focused.
    input_->setTarget(8, 99, false);
    input_->tap(0.5, 0.5);
    input_->drag(0, 0, 1, 1);
    input_->scroll(1, 1, 0.5, 0.5);
    // Keys and text are dropped too rather than typed into another window.
    input_->typeText("secret");
    EXPECT_TRUE(run().empty());
    EXPECT_FALSE(input_->windowFocused());
}

TEST_F(RemoteInputControllerTest, DragPressesAtTheStartMovesInTenStepsAndReleasesAtTheEnd) {
    input_->drag(0, 0, 1, 0);
    auto events = run();
    // One raise, one press, ten moves, one release. Each move covers a tenth of the 400 points:
    // the first lands on 100 + 40 = 140, and the tenth, at index 11, on the end point itself.
    ASSERT_EQ(events.size(), 1u + 1u + 10u + 1u);
    EXPECT_EQ(events[1], "leftDown 100,50");
    EXPECT_EQ(events[2], "leftDragged 140,50");
    EXPECT_EQ(events[11], "leftDragged 500,50");
    EXPECT_EQ(events[12], "leftUp 500,50");
}

TEST_F(RemoteInputControllerTest, ScrollTruncatesAndBoundsTheWheelAmounts) {
    // Takes the horizontal amount first but returns the vertical one first, each times -3 and cut
    // toward zero: 0.2 gives -0.6 and so 0, 0.4 gives -1.2 and so -1. The limit of 10,000 either
    // way matters for huge input, since converting a double outside the integer's range is
    // undefined in C++.
    EXPECT_EQ(RemoteInputController::wheelAmounts(0.4, 0.2), (std::pair<std::int32_t, std::int32_t>{0, -1}));
    EXPECT_EQ(RemoteInputController::wheelAmounts(-2, 5), (std::pair<std::int32_t, std::int32_t>{-15, 6}));
    EXPECT_EQ(RemoteInputController::wheelAmounts(1e300, -1e300),
              (std::pair<std::int32_t, std::int32_t>{10000, -10000}));
    // A scroll moves the pointer and turns the wheel without raising the window.
    input_->scroll(0.4, 0.2, 0, 0);
    EXPECT_EQ(run(), (std::vector<std::string>{"moved 100,50", "wheel 0 -1"}));
}

TEST_F(RemoteInputControllerTest, SimulatorScrollMovesTheHeldDragOnlyWhileOneIsActive) {
    input_->setTarget(7, 99, true);
    input_->scroll(5, 5, 0, 0);
    input_->endScrollDrag();
    EXPECT_TRUE(run().empty());

    input_->beginScrollDrag(0, 0);
    // The amounts are added to the held position as points, unscaled and with their own sign: 100
    // + 5 and 102 - 2. The fractions 0.9 play no part, and the release comes where the drag
    // stands, not where it began.
    input_->scroll(5, -2, 0.9, 0.9);
    input_->endScrollDrag();
    EXPECT_EQ(run(), (std::vector<std::string>{"raise 99 7", "moved 100,102", "leftDown 100,102", "leftDragged 105,100",
                                               "leftUp 105,100"}));
}

TEST_F(RemoteInputControllerTest, TextUsesTheKeyTableShiftAndUnicodeKeys) {
    // ASCII has 95 printable characters, from space to tilde.
    EXPECT_EQ(RemoteInputController::usKeyCodeTable().size(), 95u);
    // A capital is its key between press and release of key 56, with 131072 as flags until that
    // key goes up. The euro sign, three bytes in UTF-8, is sent as one character by the unicode
    // path, and so is a newline inside a longer text.
    input_->typeText("aB\xe2\x82\xac\n");
    EXPECT_EQ(run(), (std::vector<std::string>{"raise 99 7", "down 0 0", "up 0 0", "down 56 131072", "down 11 131072",
                                               "up 11 131072", "up 56 0", "udown \xe2\x82\xac", "uup \xe2\x82\xac",
                                               "udown \n", "uup \n"}));
    // Sent alone, these three have key codes of their own. No raise comes first, since the text
    // above already focused the window.
    for (auto [text, code] : {std::pair{"\n", 36}, {"\t", 48}, {"\b", 51}}) {
        input_->typeText(text);
        auto events = run();
        EXPECT_EQ(events, (std::vector<std::string>{"down " + std::to_string(code) + " 0",
                                                    "up " + std::to_string(code) + " 0"}))
            << code;
    }
}

TEST_F(RemoteInputControllerTest, SimulatorButtonsAreExactNamesAndRotationCallsBackOnTheMainActor) {
    int rotations = 0;
    input_->setOnRotate([&] { ++rotations; });
    input_->pressButton("home");
    EXPECT_TRUE(run().empty());

    input_->setTarget(7, 99, true);
    // The capital H makes this name unknown, so it posts nothing. The flags of the next one are
    // the sum of rotate_left's 1048576 and the 131072 seen with capitals.
    input_->pressButton("Home");
    input_->pressButton("home");
    input_->pressButton("rotate_left");
    EXPECT_EQ(run(), (std::vector<std::string>{"raise 99 7", "down 4 1179648", "up 4 1179648", "down 123 1048576",
                                               "up 123 1048576"}));
    // The callback waits in main_ until that is run. This happens on the test thread, so a plain
    // int is enough for the count.
    EXPECT_EQ(rotations, 0);
    main_.run();
    EXPECT_EQ(rotations, 1);
}

// Holds the queue thread in its first pause until the test lets it go.
class HeldQueue : public ::testing::Test {
protected:
    void SetUp() override {
        poster_->windows[1] = {0, 0, 100, 100};
        input_->setTarget(1, 0, false);
        input_->tap(0.5, 0.5);
        std::unique_lock lock(mutex_);
        // Going on before the tap has reached its pause would let it still count as waiting input,
        // and the limits tested below would be off by one.
        changed_.wait(lock, [this] { return holding_; });
    }
    // A test that ends early would otherwise leave the queue thread blocked in pause().
    void TearDown() override { release(); }
    void release() {
        {
            std::lock_guard lock(mutex_);
            // Never set back, so later pauses return at once.
            released_ = true;
        }
        changed_.notify_all();
    }
    void pause() {
        std::unique_lock lock(mutex_);
        holding_ = true;
        changed_.notify_all();
        // Both sides share one condition variable, each with its own flag as predicate. A
        // notification sent before the wait begins is therefore not lost, and one meant for the
        // other side has no effect.
        changed_.wait(lock, [this] { return released_; });
    }
    std::size_t keyStrokes(const std::string& keyDown) {
        // Empties the poster, so a second question about the same events would find none.
        auto events = poster_->take();
        return std::size_t(std::count(events.begin(), events.end(), keyDown));
    }

    boost::asio::io_context main_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool released_ = false;
    std::vector<std::string> log_;
    std::shared_ptr<RecordingPoster> poster_ = std::make_shared<RecordingPoster>();
    std::shared_ptr<RemoteInputController> input_ = std::make_shared<RemoteInputController>(
        poster_, main_.get_executor(), [this](std::chrono::milliseconds) { pause(); },
        [this](const std::string& line) { log_.push_back(line); });
};

TEST_F(HeldQueue, WaitingInputIsBoundedAndTheExcessDroppedWithOneLogLine) {
    // A second of keyboard packets at the LAN's rate.
    std::string packet(RemoteInputController::kMaxWaitingCharacters / 4, 'a');
    // Four packets fill the character limit and the other 996 are dropped. The four also take
    // places among the waiting sequences, which leaves the limit minus four for scrolls. The held
    // tap is already under way and takes no place.
    for (int i = 0; i < 1000; ++i) input_->typeText(packet);
    for (int i = 0; i < 1000; ++i) input_->scroll(0, 1, 0.5, 0.5);
    EXPECT_EQ(log_,
              (std::vector<std::string>{"remoteInput: input arrives faster than it can be posted — dropping it"}));
    release();
    input_->waitUntilIdle();
    auto events = poster_->take();
    EXPECT_EQ(std::size_t(std::count(events.begin(), events.end(), "down 0 0")),
              RemoteInputController::kMaxWaitingCharacters);
    // The key packets fill the characters and leave room for gestures.
    EXPECT_EQ(std::size_t(std::count(events.begin(), events.end(), "wheel -3 0")),
              RemoteInputController::kMaxWaitingSequences - 4);
}

TEST_F(HeldQueue, ClearingForgetsWhatWaitsAndEndsTheTypingInProgress) {
    input_->typeText(std::string(100, 'a'));
    input_->typeText(std::string(100, 'b'));
    // Both texts still wait behind the held tap, so they are dropped whole and the tap alone
    // finishes after the release.
    input_->clearPending();
    release();
    input_->waitUntilIdle();
    EXPECT_EQ(keyStrokes("down 0 0"), 0u);
    // The queue takes input again at once.
    input_->typeText("abc");
    input_->waitUntilIdle();
    // Three characters, a press and a release each. There is no new raise, as clearing keeps the
    // focus that the tap had set.
    EXPECT_EQ(poster_->take().size(), 6u);
    EXPECT_TRUE(log_.empty());
}

TEST(RemoteInputHandlerTest, ReadsTheNumbersOfThePayloadAndLogsEveryAction) {
    boost::asio::io_context main;
    auto poster = std::make_shared<RecordingPoster>();
    poster->windows[1] = {0, 0, 100, 100};
    auto input = std::make_shared<RemoteInputController>(poster, main.get_executor(), [](auto) {});
    input->setTarget(1, 0, false);
    std::vector<std::string> log;
    RemoteInputHandler handler(input, [&](const std::string& line) { log.push_back(line); });
    auto packet = [](WSAction action, WSPacket::Payload payload) { return WSPacket(action, std::move(payload)); };

    struct Case {
        WSPacket::Payload payload;
        std::string point;
    };
    // The window is 100 by 100 at the origin, so 0.25 shows as 25. Missing and non-finite numbers
    // become 0.5, finite ones are held between 0 and 1, a leading plus is accepted, and a trailing
    // space spoils the number, which gives 0.5 again.
    for (const auto& c : std::vector<Case>{{{}, "50,50"},
                                           {{{"x", "1.7"}, {"y", "-3"}}, "100,0"},
                                           {{{"x", "inf"}, {"y", "nan"}}, "50,50"},
                                           {{{"x", "+0.25"}, {"y", "0.25 "}}, "25,50"}}) {
        handler.handleRemoteInput(packet(WSAction::remoteTap, c.payload));
        input->waitUntilIdle();
        auto events = poster->take();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), "leftUp " + c.point);
    }
    EXPECT_EQ(log.front(), "remoteInput: remote:tap x=0.500 y=0.500");

    // No usable amount here, so nothing is posted and the first two events already belong to the
    // next scroll: -2 * -3 = 6 across, with the unreadable word taken as 0. The drag has no end in
    // its payload and goes to 0,0, not to the middle.
    handler.handleRemoteInput(packet(WSAction::remoteScroll, {{"dy", "nan"}}));
    handler.handleRemoteInput(packet(WSAction::remoteScroll, {{"dx", "-2"}, {"dy", "word"}}));
    handler.handleRemoteInput(packet(WSAction::remoteDrag, {{"x", "1"}, {"y", "1"}}));
    handler.handleRemoteInput(packet(WSAction::remotePinch, {{"scale", "2"}}));
    input->waitUntilIdle();
    auto events = poster->take();
    EXPECT_EQ(events[0], "moved 50,50");
    EXPECT_EQ(events[1], "wheel 0 6");
    EXPECT_EQ(events[2], "leftDown 100,100");
    EXPECT_EQ(events.back(), "leftUp 0,0");
    // Four taps and the four packets above. The empty scroll and the pinch post nothing but are
    // logged like the rest.
    EXPECT_EQ(log.size(), 8u);
    EXPECT_EQ(log.back(), "remoteInput: remote:pinch x=0.500 y=0.500");

    // One character over the limit: the text is cut rather than refused, so the limit itself is
    // typed, with two events a character. The packet without text adds none.
    std::string longText(RemoteInputHandler::kMaxTextCharacters + 1, 'a');
    handler.handleRemoteInput(packet(WSAction::remoteKeyboard, {{"text", longText}}));
    handler.handleRemoteInput(packet(WSAction::remoteKeyboard, {}));
    input->waitUntilIdle();
    EXPECT_EQ(poster->take().size(), 2 * RemoteInputHandler::kMaxTextCharacters);
}

}  // namespace
}  // namespace bexil::stream
