/*
 * Checks that outcomeOf turns a coroutine step into an Outcome that holds a value or a failure
 * text, so that the awaiting code gets no exception. Steps are given as an awaitable or as a
 * function returning one, with int and with void results. The helpers build steps that suspend and
 * then finish or throw, and run drives a coroutine to its end on the test's thread.
 */
#include "shared/util/Outcome.hpp"

#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace bexil {
namespace {

namespace asio = boost::asio;

asio::awaitable<int> answer(bool fail) {
    // A step that suspends before it ends, as real ones do.
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    if (fail) throw std::runtime_error("no answer");
    co_return 42;
}

asio::awaitable<void> nothing(bool fail) {
    auto value = answer(fail);
    co_await std::move(value);
}

template <class T>
T run(asio::awaitable<T> work) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(work), asio::use_future);
    // io.run() returns when the coroutine has ended, so get() has its result ready and rethrows an
    // exception that escaped.
    io.run();
    return result.get();
}

// Each form of step, finishing or throwing: the value or the exception's
// text comes out, never both.
TEST(OutcomeTest, CarriesTheValueOrTheFailureTextOfEachFormOfStep) {
    for (bool fail : {false, true}) {
        // The closure is a temporary that lives until run returns, by which time the coroutine
        // reading its capture has ended.
        auto results = run([fail]() -> asio::awaitable<std::vector<Outcome<int>>> {
            std::vector<Outcome<int>> seen;
            auto made = outcomeOf(answer(fail));
            auto first = co_await std::move(made);
            seen.push_back(std::move(first));
            // A body whose captures live until it has finished.
            auto text = std::make_shared<std::string>("kept");
            auto body = outcomeOf([text, fail]() -> asio::awaitable<int> {
                auto step = answer(fail);
                int value = co_await std::move(step);
                co_return value + static_cast<int>(text->size());
            });
            auto second = co_await std::move(body);
            seen.push_back(std::move(second));
            co_return seen;
        }());
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[0].value, fail ? std::nullopt : std::optional<int>(42)) << fail;
        // 42 from the step plus the 4 letters of "kept", read through the capture after a
        // suspension.
        EXPECT_EQ(results[1].value, fail ? std::nullopt : std::optional<int>(46)) << fail;
        for (const auto& outcome : results)
            EXPECT_EQ(outcome.failure, fail ? std::optional<std::string>("no answer") : std::nullopt) << fail;

        auto none = run([fail]() -> asio::awaitable<Outcome<void>> {
            auto op = outcomeOf(nothing(fail));
            auto got = co_await std::move(op);
            co_return got;
        }());
        EXPECT_EQ(none.failure, fail ? std::optional<std::string>("no answer") : std::nullopt) << fail;
    }
}

}  // namespace
}  // namespace bexil
