#pragma once

#include <optional>

#include "platform/Clock.hpp"

namespace bexil {

// A fixed one-second window that starts with the first message after the
// previous window has ended; messages beyond the limit within it are refused.
// Shared by the LAN connections and the relay link, so a client gets the
// same budget whichever road it takes.
class MessageRateWindow {
public:
    static constexpr Clock::Duration kLength = std::chrono::seconds(1);
    // What one phone may send in a window.
    static constexpr int kClientLimit = 120;

    explicit MessageRateWindow(int limit = kClientLimit) : limit_(limit) {}

    // Counts one message; false when it is over the limit.
    bool admit(Clock::TimePoint now) {
        if (!resetAt_ || now >= *resetAt_) {
            count_ = 0;
            resetAt_ = now + kLength;
        }
        count_ += 1;
        return count_ <= limit_;
    }

private:
    int limit_;
    int count_ = 0;
    std::optional<Clock::TimePoint> resetAt_;
};

}  // namespace bexil
