#include "daemon/orchestration/PromptLanes.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bexil::orchestration {
namespace asio = boost::asio;

void PromptLanes::hold(const std::string& sessionId) { lanes_[sessionId]; }

asio::awaitable<void> PromptLanes::enter(std::string sessionId) {
    auto lane = lanes_.find(sessionId);
    if (lane == lanes_.end()) {
        lanes_[sessionId];
        co_return;
    }
    // The gate opens when the turn before this one leaves; the lane stays
    // busy, handed on.
    auto gate = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
    lane->second.waiting.push_back(gate);
    boost::system::error_code ec;
    co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void PromptLanes::leave(const std::string& sessionId) {
    auto lane = lanes_.find(sessionId);
    if (lane == lanes_.end()) return;
    if (lane->second.waiting.empty()) {
        lanes_.erase(lane);
        return;
    }
    auto next = std::move(lane->second.waiting.front());
    lane->second.waiting.pop_front();
    next->cancel();
}

}  // namespace bexil::orchestration
