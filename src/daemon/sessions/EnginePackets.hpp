#pragma once

#include <optional>
#include <string>
#include <utility>

#include "shared/protocol/WSPacket.hpp"

namespace bexil::orchestration {

// The packets that end an agent's turn and put its questions to the phone,
// built one way for every session the daemon forwards (those of
// "engine:create" and the wizard's): a failed turn is never told as a
// finished one.

// "engine:error" with the reason (and the text the turn ended with) for a
// turn that failed; "engine:complete" with the text for one that finished.
WSPacket turnEndPacket(const std::string& sessionId, const std::string& engineType, const std::string& message,
                       const std::optional<std::string>& failure,
                       const std::optional<std::string>& workspaceId = std::nullopt);

struct AskUserPacket {
    WSPacket packet;
    // A Codex approval's kind under "<session id>:<approval id>", which the
    // answer needs to find its way back.
    std::optional<std::pair<std::string, std::string>> codexApprovalType;
};

// "engine:ask_user" with the question list; a Codex or Gemini approval also
// carries "isPermission" and "permissionRequestId" so that the phone's
// "engine:user_response" reaches the request it answers.
AskUserPacket askUserPacket(const std::string& sessionId, const std::string& engineType, const std::string& questions);

}  // namespace bexil::orchestration
