#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "daemon/core/DaemonContext.hpp"
#include "daemon/sessions/AgentSessionBook.hpp"
#include "daemon/orchestration/AgentExtraServices.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/SendReceipt.hpp"

namespace bexil::orchestration {

// The "claude:" requests: Claude Code sessions from the phone without task
// rows, Live Activity or context store. Sessions live in the registry's
// Claude map; their output, completions and questions go to the last
// active client, the newest completion or question also into the book for
// replay. Main actor.
class ClaudeSessions : public std::enable_shared_from_this<ClaudeSessions> {
public:
    using Awaitable = boost::asio::awaitable<void>;

    static constexpr std::chrono::seconds kInitialMessageDelay{1};

    ClaudeSessions(DaemonContext& context, AgentSessionBook& book, AgentExtraServices services);

    // The session is made under `id`, whose place under the cap is held.
    Awaitable handleClaudeCreate(std::string clientId, WSPacket packet, std::string id);
    Awaitable handleClaudeMessage(WSPacket packet);
    Awaitable handleClaudeUserResponse(WSPacket packet);
    Awaitable handleClaudeClose(std::string clientId, WSPacket packet);

    // The request's "safe" or "dangerous"; otherwise the profile's choice
    // for Claude, dangerous without a profile.
    PermissionMode resolveClaudePermissionMode(const std::optional<WSPacket::Payload>& payload) const;

    // The part of the path after its last "/" (empty for a path ending in "/").
    static std::string projectName(const std::string& path);

private:
    struct Origin {
        std::string sessionId;
        std::string projectName;
        std::optional<std::string> workspaceId;
    };

    // On the main actor, in the order the driver reported.
    void onClaudeOutput(const Origin& origin, const std::string& text, SendReceipt receipt = nullptr);
    void onClaudeFailure(const Origin& origin, const std::string& reason);
    void onClaudeComplete(const Origin& origin, const std::string& result);
    void onClaudeAskUser(const Origin& origin, const std::string& questions);
    void onClaudePermissionRequest(const Origin& origin, const std::string& requestId, const std::string& toolName,
                                   const boost::json::object& input);

    // Hands a driver report to the main actor while both the daemon and this
    // family exist.
    template <class Fn>
    auto onMain(Fn fn);

    DaemonContext& context_;
    AgentSessionBook& book_;
    AgentExtraServices services_;
    // Sessions whose agent failed or went away: their next completion is
    // no finished task.
    std::set<std::string> failed_;
    // Sessions whose turn has ended and no prompt or answer has come since:
    // a turn ends once, and an end the agent reports again is dropped.
    std::set<std::string> endedTurns_;
    // Sessions that asked for the user and have had no answer since: the
    // notice of the first question stands for the ones after it.
    std::set<std::string> askedUnanswered_;
};

}  // namespace bexil::orchestration
