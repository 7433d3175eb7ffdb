#include "shared/util/KeyedTurns.hpp"

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace bexil {
namespace {

namespace asio = boost::asio;

// Each worker takes its key's turn, suspends inside it, notes its name and
// leaves the turn; the workers start in name order.
TEST(KeyedTurnsTest, TurnsOfAKeyGoInArrivalOrderAndKeysDoNotWaitForEachOther) {
    asio::io_context io;
    KeyedTurns turns;
    std::vector<std::string> log;
    auto worker = [&](std::string key, std::string name) -> asio::awaitable<void> {
        auto taking = turns.acquire(key);
        co_await std::move(taking);
        KeyedTurns::Turn turn(turns, key);
        log.push_back(name + " in");
        auto yield = asio::post(io, asio::use_awaitable);
        co_await std::move(yield);
        log.push_back(name + " out");
    };
    // A held key (a session being made) keeps its first turn until released.
    turns.hold("a");
    EXPECT_TRUE(turns.isBusy("a"));
    for (auto [key, name] : {std::pair{"a", "a1"}, {"a", "a2"}, {"b", "b1"}, {"a", "a3"}})
        asio::co_spawn(io, worker(key, name), asio::detached);
    io.poll();
    EXPECT_EQ(log, (std::vector<std::string>{"b1 in", "b1 out"}));
    turns.release("a");
    io.restart();
    io.run();
    EXPECT_EQ(log,
              (std::vector<std::string>{"b1 in", "b1 out", "a1 in", "a1 out", "a2 in", "a2 out", "a3 in", "a3 out"}));
    EXPECT_FALSE(turns.isBusy("a"));
    EXPECT_FALSE(turns.isBusy("b"));
}

}  // namespace
}  // namespace bexil
