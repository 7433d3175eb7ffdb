#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace bexil::agents {

// Keys of a question object that are for the daemon, not for display. The
// daemon reads them from the first question of a list only.
inline constexpr std::string_view kApprovalIdKey = "_approvalId";
inline constexpr std::string_view kApprovalTypeKey = "_approvalType";
inline constexpr std::string_view kQuestionIdKey = "_questionId";
inline constexpr std::string_view kPermissionRpcIdKey = "_permissionRpcId";
inline constexpr std::string_view kIsGeminiPermissionKey = "_isGeminiPermission";

// One entry of the question list that `onAskUser` carries: a JSON array of
// such objects, written compactly.
struct AgentQuestion {
    std::string question;
    std::string header;                // "" when the agent gave none
    std::vector<std::string> options;  // empty: free text
    bool multiSelect = false;
    std::optional<bool> isSecret;  // Codex user input only

    std::optional<std::int64_t> approvalId;
    std::optional<std::string> approvalType;
    std::optional<std::string> questionId;
    std::optional<std::int64_t> permissionRpcId;
    bool isGeminiPermission = false;

    boost::json::object toJson() const;

    // The JSON text of a whole list.
    static std::string listToJson(const std::vector<AgentQuestion>& questions);
};

}  // namespace bexil::agents
