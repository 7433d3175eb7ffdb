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
    auto a = clock.schedule(io.get_executor(), 300s, [&] { fired.push_back(300); });
    auto b = clock.schedule(io.get_executor(), 30s, [&] { fired.push_back(30); });
    auto c = clock.schedule(io.get_executor(), 60s, [&] { fired.push_back(60); });
    c->cancel();
    clock.advance(299s, &io);
    EXPECT_EQ(fired, (std::vector<int>{30}));
    clock.advance(1s, &io);
    EXPECT_EQ(fired, (std::vector<int>{30, 300}));
}

TEST(ClockTest, ATimerHandleMayOutliveItsManualClock) {
    asio::io_context io;
    auto clock = std::make_unique<testing::ManualClock>();
    auto timer = clock->schedule(io.get_executor(), 30s, [] {});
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
    io.run_for(1s);
    EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace bexil
