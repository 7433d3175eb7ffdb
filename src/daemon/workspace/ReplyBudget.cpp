#include "daemon/workspace/ReplyBudget.hpp"

#include <limits>

#include "daemon/workspace/ReplyText.hpp"

namespace bexil::workspace {

std::size_t ReplyBudget::payloadRoom(WSAction action, std::string_view id) {
    WSPacket empty(action, WSPacket::Payload{}, std::string(id));
    std::size_t envelope = empty.encode().size() + kSlack;
    auto limit = static_cast<std::size_t>(WSPacket::kMaxBytes);
    return envelope >= limit ? 0 : limit - envelope;
}

std::size_t ReplyBudget::entrySize(std::string_view key, std::string_view value) {
    return encodedStringSize(key) + encodedStringSize(value) + 2;
}

WSPacket ReplyBudget::fit(WSAction action, std::string id, WSPacket::Payload payload,
                          const std::vector<std::string_view>& cuttable) {
    std::size_t room = payloadRoom(action, id);
    auto total = [&] {
        std::size_t sum = 0;
        for (const auto& [key, value] : payload) sum += entrySize(key, value);
        return sum;
    };
    std::size_t used = total();
    if (used > room) {
        payload["truncated"] = "true";
        used = total();
        for (auto key : cuttable) {
            if (used <= room) break;
            auto it = payload.find(key);
            if (it == payload.end()) continue;
            std::size_t valueBody = encodedStringSize(it->second) - 2;
            std::size_t excess = used - room;
            std::size_t keep = valueBody > excess ? valueBody - excess : 0;
            auto cut = cutText(it->second, std::numeric_limits<std::size_t>::max(), keep);
            std::string shorter(cut.text);
            used = used - valueBody + (encodedStringSize(shorter) - 2);
            it->second = std::move(shorter);
        }
    }
    return WSPacket(action, std::move(payload), std::move(id));
}

WSPacket ReplyBudget::failure(WSAction action, const WSPacket& request, std::string error, WSPacket::Payload extra,
                              const std::vector<std::string_view>& cuttable) {
    extra["success"] = "false";
    extra["error"] = std::move(error);
    return fit(action, request.id(), std::move(extra), cuttable);
}

}  // namespace bexil::workspace
