#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/Eventually.hpp"

namespace bexil::testing {

// Runs `context` until `done` (at most `limit` of real time), then rethrows
// `error` if the task left one.
inline void runUntilDone(boost::asio::io_context& context, const bool& done, const std::exception_ptr& error,
                         std::chrono::milliseconds limit) {
    context.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        context.run_for(std::chrono::milliseconds(20));
        context.restart();
    }
    if (!done) throw std::runtime_error("the task did not finish in time");
    if (error) std::rethrow_exception(error);
}

// Runs `task` on `context` until it ends (at most `limit` of real time) and
// hands back its result or rethrows its exception.
template <class T>
T runAwaitable(boost::asio::io_context& context, boost::asio::awaitable<T> task,
               std::chrono::milliseconds limit = scaled(std::chrono::seconds(20))) {
    std::exception_ptr error;
    std::optional<T> result;
    bool done = false;
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) result.emplace(std::move(value));
        done = true;
    });
    runUntilDone(context, done, error, limit);
    return std::move(*result);
}

inline void runAwaitable(boost::asio::io_context& context, boost::asio::awaitable<void> task,
                         std::chrono::milliseconds limit = scaled(std::chrono::seconds(20))) {
    std::exception_ptr error;
    bool done = false;
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    runUntilDone(context, done, error, limit);
}

// Runs whatever is ready on `context` until `condition` holds or `limit` passes.
template <class Condition>
bool runUntil(boost::asio::io_context& context, Condition condition,
              std::chrono::milliseconds limit = scaled(std::chrono::seconds(10))) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        context.restart();
        context.run_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace bexil::testing
