#pragma once

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace bexil {

// What an awaited step ended with: its value, or the text of the exception it
// threw. A coroutine cannot co_await inside a catch block, so a handler that
// answers a failure with a packet or a log line carries it out as this.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::optional<std::string> failure;
};

template <>
struct Outcome<void> {
    std::optional<std::string> failure;
};

namespace detail {

template <class T>
struct AwaitableValue;
template <class T, class Executor>
struct AwaitableValue<boost::asio::awaitable<T, Executor>> {
    using type = T;
};

}  // namespace detail

// Awaits `step` (an awaitable, or a callable that makes one, kept alive until
// it has finished) and gives its outcome. Only std::exception and its kinds
// are caught; the step runs on the awaiting coroutine's executor.
//
// As with runOn, bind the operation to a local before awaiting it:
//
//     auto op = outcomeOf(simulator.bootIfNeeded(udid));
//     auto booted = co_await std::move(op);
//     if (booted.failure) ...
template <class Make, class T = typename detail::AwaitableValue<std::invoke_result_t<Make&>>::type>
boost::asio::awaitable<Outcome<T>> outcomeOf(Make make) {
    Outcome<T> outcome;
    try {
        auto step = make();
        if constexpr (std::is_void_v<T>) {
            co_await std::move(step);
        } else {
            T value = co_await std::move(step);
            outcome.value.emplace(std::move(value));
        }
    } catch (const std::exception& e) {
        outcome.failure = e.what();
    }
    co_return outcome;
}

template <class T>
boost::asio::awaitable<Outcome<T>> outcomeOf(boost::asio::awaitable<T> step) {
    return outcomeOf([step = std::move(step)]() mutable { return std::move(step); });
}

}  // namespace bexil
