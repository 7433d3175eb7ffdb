#pragma once

#include <optional>

#include "shared/protocol/WSPacket.hpp"

namespace bexil {

// What a phone can read: it refuses a packet over WSPacket::kMaxBytes once
// encoded, so such a packet would never arrive at all. One over it is cut
// to fit, the longest payload value first, each at a character boundary,
// and "truncated" "true" says so.
class PhoneSizedPacket {
public:
    // What a packet may take on the LAN, where it goes as it is.
    static constexpr std::size_t kLanLimit = static_cast<std::size_t>(WSPacket::kMaxBytes);
    // What a packet may take on the relay, where the phone decodes the
    // envelope first: sealed (nonce and tag) and then base64 in a packet of
    // its own, which must fit the same limit.
    static constexpr std::size_t kRelayLimit = (kLanLimit - 1024) / 4 * 3 - 64;

    // Nothing when `packet` fits `limit` as it is.
    static std::optional<WSPacket> cutToFit(const WSPacket& packet, std::size_t limit);
    // The bytes of `packet` once encoded, or nothing when it plainly fits
    // `limit` without encoding it.
    static std::optional<std::size_t> encodedSizeIfLarge(const WSPacket& packet, std::size_t limit);
};

}  // namespace bexil
