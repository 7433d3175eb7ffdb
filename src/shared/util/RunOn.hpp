#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bexil {

// Runs the coroutine `body()` on `executor` (an owner's executor or strand)
// and resumes the awaiting coroutine on its own executor with the result or
// the exception. `body` is kept alive until it has finished.
template <class Body>
auto runOn(const boost::asio::any_io_executor& executor, Body body) -> decltype(body()) {
    return boost::asio::co_spawn(executor, std::move(body), boost::asio::use_awaitable);
}

}  // namespace bexil
