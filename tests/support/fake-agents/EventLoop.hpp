#pragma once

#include <chrono>
#include <functional>

#include <exception>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "support/Eventually.hpp"

namespace bexil::testing {

// Runs `io` until `done` holds or `timeout` passes (real time); true when
// `done` held.
inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds timeout = scaled(std::chrono::seconds(10))) {
    auto guard = boost::asio::make_work_guard(io);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        io.restart();
        io.run_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs `work` on `io` to its end and rethrows what it threw.
inline void awaitOn(boost::asio::io_context& io, boost::asio::awaitable<void> work,
                    std::chrono::milliseconds timeout = scaled(std::chrono::seconds(10))) {
    bool done = false;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    if (!runUntil(
            io, [&] { return done; }, timeout))
        throw std::runtime_error("awaited work did not finish");
    if (error) std::rethrow_exception(error);
}

}  // namespace bexil::testing
