/*
 * Runs a coroutine detached, discarding whatever exception ends it, with a shared cancellation
 * signal that lets the handle stop it later.
 */
#include "daemon/core/TaskHandle.hpp"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

namespace bexil {
namespace asio = boost::asio;

TaskHandle TaskHandle::spawn(asio::any_io_executor executor, asio::awaitable<void> work) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto slot = signal->slot();
    asio::co_spawn(std::move(executor), std::move(work),
                   asio::bind_cancellation_slot(slot, [signal](std::exception_ptr) {}));
    return TaskHandle(std::move(signal));
}

void TaskHandle::cancel() {
    // A moved-from handle has no signal left, so cancel() does nothing.
    if (signal_) signal_->emit(asio::cancellation_type::terminal);
}

}  // namespace bexil
