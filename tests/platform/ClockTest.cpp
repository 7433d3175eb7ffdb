/*
 * Checks timers and sleeps mostly on a ManualClock, whose time moves only when a test calls
 * advance(), so long waits take no real time. Callbacks are collected in vectors or flags and
 * compared after each advance, which is also given the io_context they were scheduled on. One last
 * test uses the real SystemClock.
 */
#include "platform/Clock.hpp"

#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/ManualClock.hpp"

namespace bexil {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(ClockTest, ManualClockFiresInDueOrderAndSkipsCancelled) {
    asio::io_context io;
    testing::ManualClock clock;
    std::vector<int> fired;
    // Scheduled out of due order on purpose, so firing in order of scheduling would show.
    auto a = clock.schedule(io.get_executor(), 300s, [&] { fired.push_back(300); });
    auto b = clock.schedule(io.get_executor(), 30s, [&] { fired.push_back(30); });
    auto c = clock.schedule(io.get_executor(), 60s, [&] { fired.push_back(60); });
    c->cancel();
    clock.advance(299s, &io);
    EXPECT_EQ(fired, (std::vector<int>{30}));
    // Brings the clock to exactly 300 s: a timer fires when its due time is reached, not only once
    // it is passed.
    clock.advance(1s, &io);
    EXPECT_EQ(fired, (std::vector<int>{30, 300}));
}

TEST(ClockTest, RepeatingTimerTicksAfterItsFirstDelayThenEveryIntervalUntilCancelled) {
    asio::io_context io;
    testing::ManualClock clock;
    std::vector<int> ticks;
    auto start = clock.now();
    auto seconds = [&] {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count());
    };
    // A single advance of 35 s yields 0, 10, 20 and 30, so each tick sees the clock at its own due
    // time and not at the end of the jump.
    auto timer = scheduleRepeating(clock, io.get_executor(), 0s, 10s, [&] { ticks.push_back(seconds()); });
    clock.advance(35s, &io);
    EXPECT_EQ(ticks, (std::vector<int>{0, 10, 20, 30}));
    timer.reset();
    clock.advance(60s, &io);
    EXPECT_EQ(ticks.size(), 4u) << "destroyed";

    // Cancelled from inside its own tick: that tick is the last.
    std::vector<int> beats;
    std::unique_ptr<ScheduledTimer> heartbeat;
    // The clock already stands at 95 s, so the origin is moved for the beats to count from zero.
    start = clock.now();
    heartbeat = scheduleRepeating(clock, io.get_executor(), 30s, [&] {
        beats.push_back(seconds());
        if (beats.size() == 2) heartbeat->cancel();
    });
    clock.advance(300s, &io);
    EXPECT_EQ(beats, (std::vector<int>{30, 60}));
}

TEST(ClockTest, ATimerHandleMayOutliveItsManualClock) {
    asio::io_context io;
    auto clock = std::make_unique<testing::ManualClock>();
    auto timer = clock->schedule(io.get_executor(), 30s, [] {});
    // The handle outlives the clock here, and both cancelling and destroying it afterwards must do
    // no harm.
    clock.reset();
    timer->cancel();
    timer.reset();
}

TEST(ClockTest, SleepForWaitsForVirtualTime) {
    asio::io_context io;
    testing::ManualClock clock;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await sleepFor(clock, 2700s);
            done = true;
        },
        asio::detached);
    clock.advance(2699s, &io);
    EXPECT_FALSE(done);
    clock.advance(1s, &io);
    EXPECT_TRUE(done);
}

TEST(ClockTest, SystemClockSchedulesOnRealTime) {
    asio::io_context io;
    SystemClock clock;
    bool fired = false;
    auto t = clock.schedule(io.get_executor(), 5ms, [&] { fired = true; });
    // run_for returns as soon as no work is left, so the second is a limit and not the usual
    // duration.
    io.run_for(1s);
    EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace bexil
