#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "shared/protocol/WSPacket.hpp"

namespace bexil::workspace {

// A reply must fit one packet once encoded: the receiving side refuses
// anything larger, so a reply over the limit would never arrive at all.
class ReplyBudget {
public:
    // Bytes kept free for the envelope's timestamp and punctuation.
    static constexpr std::size_t kSlack = 256;

    // Encoded bytes a reply with `action`, `id` and no payload values leaves
    // for its payload entries.
    static std::size_t payloadRoom(WSAction action, std::string_view id);

    // Encoded bytes of one payload entry (key, value, colon and comma).
    static std::size_t entrySize(std::string_view key, std::string_view value);

    // The reply packet. When it would not fit, the values of `cuttable` are
    // cut, the first listed first, each at a character boundary and only as
    // far as needed, and "truncated" "true" says so.
    static WSPacket fit(WSAction action, std::string id, WSPacket::Payload payload,
                        const std::vector<std::string_view>& cuttable = {});

    // A failed request's reply: `extra` with "success" "false" and the
    // error, fitted like any other reply.
    static WSPacket failure(WSAction action, const WSPacket& request, std::string error, WSPacket::Payload extra,
                            const std::vector<std::string_view>& cuttable);
};

}  // namespace bexil::workspace
