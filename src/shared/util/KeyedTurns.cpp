/*
 * Queues coroutines per key, each waiter parked on its own timer that is set never to expire.
 * acquire takes a free key at once or joins the queue; release wakes the front waiter by
 * cancelling its timer. The lane stays listed during that handover, so a newcomer queues behind
 * instead of taking the key.
 */
#include "shared/util/KeyedTurns.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bexil {
namespace asio = boost::asio;

void KeyedTurns::hold(const std::string& key) { lanes_[key]; }

asio::awaitable<void> KeyedTurns::acquire(std::string key) {
    auto lane = lanes_.find(key);
    if (lane == lanes_.end()) {
        lanes_.emplace(std::move(key), Lane{});
        co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    auto gate = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    lane->second.waiting.push_back(gate);
    // The releasing turn cancels the timer: the lane is ours from then on.
    auto wait = gate->async_wait(asio::as_tuple(asio::use_awaitable));
    // as_tuple returns the cancellation as a value; otherwise it would throw here.
    co_await std::move(wait);
}

void KeyedTurns::release(const std::string& key) {
    auto lane = lanes_.find(key);
    if (lane == lanes_.end()) return;
    if (lane->second.waiting.empty()) {
        lanes_.erase(lane);
        return;
    }
    auto next = std::move(lane->second.waiting.front());
    lane->second.waiting.pop_front();
    next->cancel();
}

}  // namespace bexil
