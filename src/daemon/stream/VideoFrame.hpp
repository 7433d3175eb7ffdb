#pragma once

#include <array>
#include <cstdint>

#include "shared/util/Bytes.hpp"

namespace bexil::stream {

// A binary video message: the tag "H264" in clear, then the frame's body
// (the flag byte and Annex-B data, sealed on an established relay session).
// No length, sequence number or time stamp; no other binary messages exist.
inline constexpr std::array<std::uint8_t, 4> kVideoFrameTag = {0x48, 0x32, 0x36, 0x34};

inline Bytes makeVideoFrameMessage(ByteView body) {
    Bytes message;
    message.reserve(kVideoFrameTag.size() + body.size());
    message.insert(message.end(), kVideoFrameTag.begin(), kVideoFrameTag.end());
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

}  // namespace bexil::stream
