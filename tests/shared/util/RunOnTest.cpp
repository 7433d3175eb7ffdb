/*
 * Checks that runOn carries work to another executor and brings its result or exception back to
 * the awaiting coroutine. The fixture pairs an io_context driven by the test's thread with a
 * one-thread pool, so comparing thread ids tells where a piece of code ran. Work is given as a
 * plain function, a function returning an awaitable, or an awaitable already made.
 */
#include "shared/util/RunOn.hpp"

#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace bexil {
namespace {

namespace asio = boost::asio;

asio::awaitable<std::thread::id> threadOfCoroutine() { co_return std::this_thread::get_id(); }

// The caller runs on `io` (this thread); the work on the pool's thread.
class RunOnTest : public ::testing::Test {
protected:
    template <class T>
    T run(asio::awaitable<T> work) {
        auto result = asio::co_spawn(io, std::move(work), asio::use_future);
        io.run();
        // After run() has used up its work the context counts as stopped; restart() lets a later
        // run() handle work again.
        io.restart();
        return result.get();
    }

    asio::io_context io;
    // Declared after io, so it is destroyed first and its thread is joined while io still exists.
    asio::thread_pool pool{1};
    const std::thread::id caller = std::this_thread::get_id();
};

TEST_F(RunOnTest, EachFormOfWorkRunsOnTheExecutorAndTheCallerResumesOnItsOwn) {
    auto awaited = [this]() -> asio::awaitable<std::vector<std::thread::id>> {
        std::vector<std::thread::id> seen;
        auto plain = runOn(pool.get_executor(), [] { return std::this_thread::get_id(); });
        seen.push_back(co_await std::move(plain));
        seen.push_back(std::this_thread::get_id());
        auto body = runOn(pool.get_executor(),
                          []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); });
        seen.push_back(co_await std::move(body));
        seen.push_back(std::this_thread::get_id());
        // The awaitable starts suspended, so its body first runs on the pool and not here where it
        // is made.
        auto made = runOn(pool.get_executor(), threadOfCoroutine());
        seen.push_back(co_await std::move(made));
        seen.push_back(std::this_thread::get_id());
        co_return seen;
    };
    auto seen = run(awaited());
    ASSERT_EQ(seen.size(), 6u);
    // Even indexes hold the work's ids, odd ones the caller's: seen[2] and seen[3] are work 1 and
    // resumption 1.
    for (std::size_t i = 0; i < seen.size(); i += 2) {
        EXPECT_NE(seen[i], caller) << "work " << i / 2;
        EXPECT_EQ(seen[i + 1], caller) << "resumption " << i / 2;
    }
}

TEST_F(RunOnTest, AnExceptionOfTheWorkReachesTheCaller) {
    auto awaited = [this]() -> asio::awaitable<std::string> {
        int ran = 0;
        auto failing = runOn(pool.get_executor(), [&ran] {
            ++ran;
            throw std::runtime_error("work failed");
        });
        try {
            co_await std::move(failing);
        } catch (const std::runtime_error& e) {
            co_return std::string(e.what()) + " after " + std::to_string(ran) + " run";
        }
        co_return std::string("no exception");
    };
    EXPECT_EQ(run(awaited()), "work failed after 1 run");
}

}  // namespace
}  // namespace bexil
