#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

namespace bexil::agents {

// The Gemini CLI's permission requests as questions for the phone, and the
// phone's answers as the permission outcomes the CLI expects.
struct GeminiPermissions {
    enum class Outcome { proceedOnce, proceedAlways, cancelled };

    struct ToolCall {
        std::string toolCallId;
        std::string title;
        // The texts of the content entries whose "content" object has a
        // string "text".
        std::vector<std::string> contentTexts;
        // The CLI's own question tool arrives as a tool call "ask_user-…".
        bool isAskUser = false;
    };

    // Reads the params' "toolCall" (an empty one when missing).
    static ToolCall readToolCall(const boost::json::object& params);

    // One-entry question lists carrying "_permissionRpcId" and
    // "_isGeminiPermission".
    static boost::json::array toolApprovalQuestion(std::int64_t rpcId, const ToolCall& call);
    static boost::json::array askUserQuestion(std::int64_t rpcId, const ToolCall& call);

    // "deny", "cancel" or "reject" anywhere cancels; else "always" proceeds
    // always; anything else proceeds once. Case does not matter.
    static Outcome outcomeForAnswer(std::string_view answer);

    // The result object {"outcome": {...}} for an outcome.
    static boost::json::object result(Outcome outcome);
};

}  // namespace bexil::agents
