#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace bexil::orchestration {

// Hands the prompts of each session to its driver one at a time, in the
// order they came: a session being created holds its lane until its first
// prompt is handed over, so a prompt that comes meanwhile waits behind it.
// Main actor.
class PromptLanes {
public:
    explicit PromptLanes(boost::asio::any_io_executor mainExecutor) : executor_(std::move(mainExecutor)) {}

    // Takes the session's lane at once; it must be free (a new session).
    void hold(const std::string& sessionId);
    // Waits until the lane is the caller's.
    boost::asio::awaitable<void> enter(std::string sessionId);
    // Hands the lane to the next waiter, or frees it.
    void leave(const std::string& sessionId);

    // Leaves the lane when it goes out of scope, whatever happened.
    class Turn {
    public:
        Turn(PromptLanes& lanes, std::string sessionId) : lanes_(&lanes), sessionId_(std::move(sessionId)) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { release(); }
        void release() {
            if (lanes_) lanes_->leave(sessionId_);
            lanes_ = nullptr;
        }

    private:
        PromptLanes* lanes_;
        std::string sessionId_;
    };

private:
    struct Lane {
        std::deque<std::shared_ptr<boost::asio::steady_timer>> waiting;
    };

    boost::asio::any_io_executor executor_;
    // Only busy lanes are listed.
    std::map<std::string, Lane> lanes_;
};

}  // namespace bexil::orchestration
