#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "support/RunAwaitable.hpp"
#include "support/Eventually.hpp"

namespace bexil::workspace::testing {

template <class T>
boost::asio::awaitable<std::optional<T>> asOptional(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

// Runs `task` to its end on `io`; works for results without a default
// constructor (packets).
template <class T>
T awaitOn(boost::asio::io_context& io, boost::asio::awaitable<T> task,
          std::chrono::milliseconds limit = bexil::testing::scaled(std::chrono::seconds(60))) {
    return *bexil::testing::runAwaitable(io, asOptional(std::move(task)), limit);
}

inline void awaitOn(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                    std::chrono::milliseconds limit = bexil::testing::scaled(std::chrono::seconds(60))) {
    bexil::testing::runAwaitable(io, std::move(task), limit);
}

}  // namespace bexil::workspace::testing
