#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace bexil {

// First come, first served: one turn at a time per key, handed on in the
// order the turns were asked for. Lives on one executor (a strand, the main
// actor): every call comes from a coroutine running there.
class KeyedTurns {
public:
    // Takes the turn of `key` at once; it must be free.
    void hold(const std::string& key);
    // Waits until every earlier turn of `key` has ended; the turn is the
    // caller's from then on, handed on without a gap.
    boost::asio::awaitable<void> acquire(std::string key);
    // Hands the turn of `key` to the next waiter, or frees it.
    void release(const std::string& key);

    // Whether a turn of `key` is taken.
    bool isBusy(const std::string& key) const { return lanes_.count(key) > 0; }

    // Releases a turn taken when it goes out of scope, whatever happened.
    class Turn {
    public:
        Turn(KeyedTurns& turns, std::string key) : turns_(&turns), key_(std::move(key)) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { release(); }
        void release() {
            if (turns_) turns_->release(key_);
            turns_ = nullptr;
        }

    private:
        KeyedTurns* turns_;
        std::string key_;
    };

private:
    struct Lane {
        std::deque<std::shared_ptr<boost::asio::steady_timer>> waiting;
    };
    // Only keys whose turn is taken are listed.
    std::map<std::string, Lane> lanes_;
};

}  // namespace bexil
