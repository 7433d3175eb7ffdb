#pragma once

#include <optional>
#include <utility>
#include <string>

#include "platform/Clock.hpp"
#include "shared/protocol/WSPacket.hpp"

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

    // A flood is one spell of windows that each refused something; it ends
    // with a window that refused nothing or a quiet window between.
    enum class Verdict { admitted, refused, floodBegins };

    explicit MessageRateWindow(int limit = kClientLimit) : limit_(limit) {}

    // Counts one message; false when it is over the limit.
    bool admit(Clock::TimePoint now) { return check(now) == Verdict::admitted; }

    // Counts one message; floodBegins for the first refusal of a spell, so
    // a caller can say so once however long the flood lasts.
    Verdict check(Clock::TimePoint now) {
        if (!resetAt_ || now >= *resetAt_) {
            if (!refusedInWindow_ || !resetAt_ || now >= *resetAt_ + kLength) flooding_ = false;
            refusedInWindow_ = false;
            count_ = 0;
            resetAt_ = now + kLength;
        }
        count_ += 1;
        if (count_ <= limit_) return Verdict::admitted;
        refusedInWindow_ = true;
        return std::exchange(flooding_, true) ? Verdict::refused : Verdict::floodBegins;
    }

    // Whether a flood's spell goes on: the window refused something, or the
    // window before it did and this one began right after.
    bool flooding() const noexcept { return flooding_; }

    // The answer to a packet past the limit, under the packet's id: the
    // phone learns that it sends too fast instead of waiting for an answer
    // that never comes.
    WSPacket refusal(const WSPacket& refused) const {
        return WSPacket(WSAction::error,
                        WSPacket::Payload{{"message", "Sending too fast: more than " + std::to_string(limit_) +
                                                          " packets in a second; this one was not handled"}},
                        refused.id());
    }

private:
    int limit_;
    int count_ = 0;
    std::optional<Clock::TimePoint> resetAt_;
    bool refusedInWindow_ = false;
    bool flooding_ = false;
};

}  // namespace bexil
