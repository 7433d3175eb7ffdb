// Feeds arbitrary bytes to the packet decoder. Bad input may only ever be
// refused with the decoder's own errors; whatever decodes must encode and
// decode back to the same packet.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "shared/protocol/WSPacket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<bexil::WSPacket> packet;
    try {
        packet.emplace(bexil::WSPacket::decode(text));
    } catch (const bexil::WSPacket::WSPacketError&) {
        return 0;
    } catch (const bexil::DecodingError&) {
        return 0;
    }
    auto again = bexil::WSPacket::decode(packet->encode());
    if (again.id() != packet->id() || again.action() != packet->action() || again.payload() != packet->payload() ||
        again.timestamp() != packet->timestamp())
        std::abort();
    return 0;
}
