#include "daemon/sessions/KeptSessionEvents.hpp"

#include <algorithm>

namespace bexil {

void KeptSessionEvents::insert_or_assign(const std::string& sessionId, WSPacket packet) {
    events_.insert_or_assign(sessionId, fitted(std::move(packet)));
}

WSPacket KeptSessionEvents::fitted(WSPacket packet, std::size_t limit) {
    if (!packet.payload()) return packet;
    auto size = packet.encode().size();
    if (size <= limit) return packet;
    WSPacket::Payload payload = *packet.payload();
    // Each pass shortens the longest value: the loop ends.
    while (size > limit) {
        auto longest = payload.begin();
        for (auto it = payload.begin(); it != payload.end(); ++it)
            if (it->second.size() > longest->second.size()) longest = it;
        auto& value = longest->second;
        if (value.size() <= kCutMark.size()) break;
        // Cut in proportion to the excess, with a tenth to spare: escaped
        // text takes more room than its bytes.
        std::size_t keep = value.size() / 10 * 9 * (limit / 1024) / (size / 1024 + 1);
        // Never inside a UTF-8 sequence.
        while (keep > 0 && (static_cast<unsigned char>(value[keep]) & 0xC0) == 0x80) --keep;
        value.resize(keep);
        value += kCutMark;
        size = WSPacket(packet.action(), payload, packet.id()).encode().size();
    }
    return WSPacket(packet.action(), std::move(payload), packet.id());
}

}  // namespace bexil
