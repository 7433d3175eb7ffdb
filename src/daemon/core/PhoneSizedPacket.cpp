#include "daemon/core/PhoneSizedPacket.hpp"

#include <algorithm>
#include <cstddef>

namespace bexil {
namespace {

// Room for the envelope's id, action and timestamp, which the payload
// sum below leaves out.
constexpr std::size_t kEnvelope = 512;
// A byte of a value takes at most six once escaped ("\u0001").
constexpr std::size_t kWorstEscape = 6;

// The longest prefix of `text` of at most `bytes` bytes that ends on a
// character boundary.
std::size_t characterPrefix(const std::string& text, std::size_t bytes) {
    if (bytes >= text.size()) return text.size();
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
    return bytes;
}

}  // namespace

std::optional<std::size_t> PhoneSizedPacket::encodedSizeIfLarge(const WSPacket& packet, std::size_t limit) {
    const auto& payload = packet.payload();
    if (!payload) return std::nullopt;
    std::size_t raw = 0;
    for (const auto& [key, value] : *payload) raw += key.size() + value.size() + 6;
    if (raw * kWorstEscape + kEnvelope <= limit) return std::nullopt;
    return packet.encode().size();
}

std::optional<WSPacket> PhoneSizedPacket::cutToFit(const WSPacket& packet, std::size_t limit) {
    auto size = encodedSizeIfLarge(packet, limit);
    if (!size || *size <= limit) return std::nullopt;
    WSPacket::Payload payload = *packet.payload();
    payload["truncated"] = "true";
    // Each round keeps the share of the longest value that fits, as its
    // bytes escape on average; an uneven value takes another round, and
    // every round makes it shorter.
    // A little under the limit: the packet sent carries a timestamp of
    // its own, whose text may be longer than the one measured.
    const std::size_t target = limit - 64;
    auto encodedSize = [&] { return WSPacket(packet.action(), payload, packet.id()).encode().size(); };
    for (;;) {
        std::size_t encoded = encodedSize();
        if (encoded <= target) return WSPacket(packet.action(), std::move(payload), packet.id());
        auto longest = std::max_element(payload.begin(), payload.end(),
                                        [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
        if (longest->second.empty()) return WSPacket(packet.action(), std::move(payload), packet.id());
        std::string value = std::move(longest->second);
        longest->second.clear();
        std::size_t without = encodedSize();
        if (without >= target) continue;
        std::size_t valueEncoded = encoded - without;
        auto share =
            static_cast<std::size_t>(static_cast<double>(value.size()) * static_cast<double>(target - without) /
                                     static_cast<double>(valueEncoded));
        std::size_t keep = std::min(share, value.size() - 1);
        value.resize(characterPrefix(value, keep));
        longest->second = std::move(value);
    }
}

}  // namespace bexil
