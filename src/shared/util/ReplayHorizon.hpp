#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_set>

#include "shared/util/Bytes.hpp"
#include "shared/util/DateFormats.hpp"

namespace bexil {

// What keeps a sealed message of one session from being acted on twice: it
// is refused when its nonce was seen within the horizon, or when the time
// sealed inside it lies outside the horizon around now. A nonce is kept
// until its message's time leaves the horizon, so a replay comes either as a
// nonce still known or with a time already too old. Memory is bounded by
// `capacity` nonces (about 80 bytes each); past it the oldest goes, and
// every message no newer than it is refused from then on, so what is
// forgotten can still not come back. Reset it when the session's key
// changes. Not thread-safe: it belongs to whoever opens the session's messages.
class ReplayHorizon {
public:
    static constexpr auto kHorizon = std::chrono::seconds(120);
    // Twice what a phone may send in the horizon at its budget of 120
    // messages a second: the daemon's sessions never reach it.
    static constexpr std::size_t kDefaultCapacity = 32768;
    static constexpr std::size_t kNonceSize = 12;

    enum class Verdict { fresh, replayed, outsideHorizon };

    explicit ReplayHorizon(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

    // `nonce` is the message's first 12 bytes; `sealedAt` the time inside it.
    // A fresh message is remembered; anything else leaves the memory as it was.
    Verdict admit(ByteView nonce, Timestamp sealedAt, Timestamp now);
    void reset();

    std::size_t size() const noexcept { return order_.size(); }
    std::size_t capacity() const noexcept { return capacity_; }

private:
    using Nonce = std::array<std::uint8_t, kNonceSize>;
    struct NonceHash {
        std::size_t operator()(const Nonce& nonce) const noexcept;
    };
    struct Seen {
        Nonce nonce;
        Timestamp sealedAt;
    };

    std::size_t capacity_;
    std::deque<Seen> order_;
    std::unordered_set<Nonce, NonceHash> seen_;
    // Messages sealed no later than this were forgotten for room.
    std::optional<Timestamp> floor_;
};

}  // namespace bexil
