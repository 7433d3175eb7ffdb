#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shared/protocol/WSAction.hpp"
#include "shared/util/DateFormats.hpp"
#include "shared/util/Json.hpp"

namespace bexil {

// The one message form between phone and computer: one packet is one WebSocket
// text message holding this JSON. Immutable once made.
class WSPacket {
public:
    using Payload = std::map<std::string, std::string, std::less<>>;

    static constexpr std::int64_t kMaxBytes = 1'048'576;

    // The envelope's own error: the input was refused before parsing.
    class WSPacketError : public std::runtime_error {
    public:
        enum class Kind { payloadTooLarge };
        explicit WSPacketError(std::int64_t byteCount);
        Kind kind() const noexcept { return Kind::payloadTooLarge; }
        std::int64_t byteCount() const noexcept { return byteCount_; }
        std::string errorDescription() const { return what(); }

    private:
        std::int64_t byteCount_;
    };

    // The timestamp is always the moment of construction; the id a new
    // random UUID's upper-case text unless given.
    explicit WSPacket(WSAction action, std::optional<Payload> payload = std::nullopt,
                      std::optional<std::string> id = std::nullopt);

    const std::string& id() const noexcept { return id_; }
    WSAction action() const noexcept { return action_; }
    const std::optional<Payload>& payload() const noexcept { return payload_; }
    Timestamp timestamp() const noexcept { return timestamp_; }

    // A payload value, or nothing when the payload or the key is absent.
    std::optional<std::string_view> value(std::string_view key) const noexcept;
    // The same value as a string of its own, for keeping past the packet.
    std::optional<std::string> ownedValue(std::string_view key) const;

    // Compact UTF-8 JSON; "payload" is left out when absent.
    std::string encode() const;
    // The same text written into `buffer` from its start, reusing its room;
    // the view holds until the buffer changes. The buffer's size afterwards
    // is its room, not the text's length.
    std::string_view encodeInto(std::string& buffer) const;

    // Writes at most the bytes it was given room for, and returns how many
    // it wrote, or nothing when it failed.
    using ValueWriter = std::function<std::optional<std::size_t>(char* at)>;

    // The text encode() gives for a packet made now whose payload holds only
    // `key`, its value written by `writeValue` straight into the text: at
    // most `valueBytes` bytes that JSON needs no escape for (such as base64).
    // Nothing when `writeValue` fails.
    static std::optional<std::string> encodeWithOneValue(WSAction action, std::string_view id, std::string_view key,
                                                         std::size_t valueBytes, const ValueWriter& writeValue);

    // Throws WSPacketError for input over kMaxBytes (checked before parsing)
    // and DecodingError for anything else that is not a valid packet.
    static WSPacket decode(std::string_view bytes);

private:
    // Writes the text from the start of `out`, which it grows as needed;
    // returns the text's length.
    std::size_t write(std::string& out) const;

    WSPacket(std::string id, WSAction action, std::optional<Payload> payload, Timestamp timestamp);

    std::string id_;
    WSAction action_;
    std::optional<Payload> payload_;
    Timestamp timestamp_;
};

}  // namespace bexil
