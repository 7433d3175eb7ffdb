#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "shared/protocol/WSPacket.hpp"

namespace bexil {

// The last agent event of each session, kept to be sent again to a phone
// that comes back ("workspace:list"). What an agent writes decides its size,
// so an event is cut to kMaxEventBytes before it is kept: its longest
// values are shortened, at a character's edge, and end with kCutMark.
class KeptSessionEvents {
public:
    // Well inside the 1 MiB the phone takes, so a replay of every session
    // stays a modest burst.
    static constexpr std::size_t kMaxEventBytes = 256 * 1024;
    static constexpr std::string_view kCutMark = "\n[truncated]";

    using Map = std::map<std::string, WSPacket>;

    void insert_or_assign(const std::string& sessionId, WSPacket packet);
    std::size_t erase(const std::string& sessionId) { return events_.erase(sessionId); }
    std::size_t count(const std::string& sessionId) const { return events_.count(sessionId); }
    bool contains(const std::string& sessionId) const { return events_.contains(sessionId); }
    const WSPacket& at(const std::string& sessionId) const { return events_.at(sessionId); }
    std::size_t size() const noexcept { return events_.size(); }
    bool empty() const noexcept { return events_.empty(); }
    Map::const_iterator begin() const noexcept { return events_.begin(); }
    Map::const_iterator end() const noexcept { return events_.end(); }

    // `packet` with its longest values cut until its text fits `limit`.
    static WSPacket fitted(WSPacket packet, std::size_t limit = kMaxEventBytes);

private:
    Map events_;
};

}  // namespace bexil
