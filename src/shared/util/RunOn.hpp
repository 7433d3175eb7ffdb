#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bexil {

namespace detail {

template <class T>
struct IsAwaitable : std::false_type {};
template <class T, class Executor>
struct IsAwaitable<boost::asio::awaitable<T, Executor>> : std::true_type {};

}  // namespace detail

// "Run this on that actor and wait": runs `work` on `executor` (an actor's
// strand, the main actor, the blocking pool) and resumes the awaiting
// coroutine on its own executor with the result or the exception. `work` is
// a coroutine already made (`awaitable<T>`), a callable that returns one (a
// coroutine body, kept alive until it has finished), or a plain callable
// whose result becomes the awaitable's.
//
// g++ 12 destroys temporaries that have destructors inside a `co_await`
// expression twice. Bind the work and the operation to locals first, and
// await the local:
//
//     auto op = runOn(strand_, [this, text] { apply(text); });
//     co_await std::move(op);
template <class Work>
auto runOn(const boost::asio::any_io_executor& executor, Work work) {
    using boost::asio::use_awaitable;
    if constexpr (detail::IsAwaitable<Work>::value) {
        return boost::asio::co_spawn(executor, std::move(work), use_awaitable);
    } else if constexpr (detail::IsAwaitable<std::invoke_result_t<Work&>>::value) {
        return boost::asio::co_spawn(executor, std::move(work), use_awaitable);
    } else {
        using Result = std::invoke_result_t<Work&>;
        auto body = [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> {
            if constexpr (std::is_void_v<Result>) {
                work();
                co_return;
            } else {
                co_return work();
            }
        };
        return boost::asio::co_spawn(executor, std::move(body), use_awaitable);
    }
}

}  // namespace bexil
