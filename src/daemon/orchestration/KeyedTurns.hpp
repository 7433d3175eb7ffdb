#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace bexil::orchestration {

// One turn at a time per key, in the order the turns were asked for. Lives
// on one strand: every call comes from a coroutine running there.
class KeyedTurns {
public:
    // Waits until every earlier turn of `key` has ended.
    boost::asio::awaitable<void> acquire(std::string key);
    // Hands the turn to the next waiter, if any.
    void release(const std::string& key);

    // Whether a turn of `key` is taken.
    bool isBusy(const std::string& key) const { return lanes_.count(key) > 0; }

private:
    struct Lane {
        std::deque<std::shared_ptr<boost::asio::steady_timer>> waiting;
    };
    std::map<std::string, Lane> lanes_;
};

}  // namespace bexil::orchestration
