#include "shared/util/ReplayHorizon.hpp"

#include <algorithm>
#include <cstring>

namespace bexil {

std::size_t ReplayHorizon::NonceHash::operator()(const Nonce& nonce) const noexcept {
    // Nonces are random: their first bytes are already a good hash.
    std::size_t value = 0;
    std::memcpy(&value, nonce.data(), std::min(sizeof(value), nonce.size()));
    return value;
}

ReplayHorizon::Verdict ReplayHorizon::admit(ByteView nonce, Timestamp sealedAt, Timestamp now) {
    if (sealedAt < now - kHorizon || sealedAt > now + kHorizon) return Verdict::outsideHorizon;
    if (floor_ && sealedAt <= *floor_) return Verdict::outsideHorizon;
    if (nonce.size() < kNonceSize) return Verdict::replayed;
    // What has left the horizon is refused by its time alone.
    while (!order_.empty() && order_.front().sealedAt < now - kHorizon) {
        seen_.erase(order_.front().nonce);
        order_.pop_front();
    }
    Nonce key;
    std::memcpy(key.data(), nonce.data(), kNonceSize);
    if (seen_.contains(key)) return Verdict::replayed;
    if (order_.size() >= capacity_) {
        floor_ = std::max(floor_.value_or(order_.front().sealedAt), order_.front().sealedAt);
        seen_.erase(order_.front().nonce);
        order_.pop_front();
        if (sealedAt <= *floor_) return Verdict::outsideHorizon;
    }
    seen_.insert(key);
    order_.push_back({key, sealedAt});
    return Verdict::fresh;
}

void ReplayHorizon::reset() {
    order_.clear();
    seen_.clear();
    floor_.reset();
}

}  // namespace bexil
