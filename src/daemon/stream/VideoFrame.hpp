#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "shared/util/Bytes.hpp"

namespace bexil::stream {

// A binary video message: the tag "H264" in clear, then the frame's body
// (the flag byte and Annex-B data, sealed on an established relay session).
// No length, sequence number or time stamp; no other binary messages exist.
inline constexpr std::array<std::uint8_t, 4> kVideoFrameTag = {0x48, 0x32, 0x36, 0x34};

inline Bytes makeVideoFrameMessage(ByteView body) {
    Bytes message(kVideoFrameTag.size() + body.size());
    std::memcpy(message.data(), kVideoFrameTag.data(), kVideoFrameTag.size());
    if (!body.empty()) std::memcpy(message.data() + kVideoFrameTag.size(), body.data(), body.size());
    return message;
}

}  // namespace bexil::stream
