#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace bexil {

// A handle on a detached coroutine. cancel() interrupts the wait it is in
// (the coroutine ends); dropping the handle leaves the coroutine running.
// Cancel on the executor the coroutine runs on.
class TaskHandle {
public:
    static TaskHandle spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> work);

    void cancel();

private:
    explicit TaskHandle(std::shared_ptr<boost::asio::cancellation_signal> signal) : signal_(std::move(signal)) {}

    // Shared with the coroutine's completion, so the signal outlives the
    // operation whose cancellation slot it feeds.
    std::shared_ptr<boost::asio::cancellation_signal> signal_;
};

}  // namespace bexil
