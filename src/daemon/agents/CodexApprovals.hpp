#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

namespace bexil::agents {

// The Codex app server's requests for approval or input, as question lists
// for the phone, and the phone's answers as the responses the server expects.
struct CodexApprovals {
    // "command", "fileChange", "permissions", "userInput", "elicitation" or
    // "unknown" for a server-request method.
    static std::string_view approvalTypeForMethod(std::string_view method);

    // One-entry question lists, each entry carrying "_approvalId" and
    // "_approvalType".
    static boost::json::array commandQuestion(std::int64_t id, const boost::json::object& params);
    static boost::json::array fileChangeQuestion(std::int64_t id, const boost::json::object& params);
    static boost::json::array permissionsQuestion(std::int64_t id, const boost::json::object& params);
    static boost::json::array unknownQuestion(std::int64_t id, std::string_view method,
                                              const boost::json::object& params);
    static boost::json::array elicitationQuestion(std::int64_t id, const boost::json::object& params);
    // One entry per element of `questions`, each with "isSecret" and
    // "_questionId" besides the approval keys.
    static boost::json::array userInputQuestions(std::int64_t id, const boost::json::array& questions);

    // The command text of a command request ("Unknown command" without one)
    // and the question text of a file-change request, for log lines.
    static std::string commandText(const boost::json::object& params);
    static std::string fileChangeText(const boost::json::object& params);

    // Maps a chosen option to "acceptForSession", "accept", "cancel" or
    // "decline".
    static std::string_view decisionForOption(std::string_view option);
    // The elicitation action for a decision: "accept", "cancel" or "decline".
    static std::string_view elicitationAction(std::string_view decision);

    // {"answers": {questionId: {"answers": [answer]}}} from a structured
    // answer text, or nothing when it lacks "_questionId" or "answer".
    static std::optional<boost::json::object> userInputResult(std::string_view answerText);

    static boost::json::object decisionResult(std::string_view decision);
};

}  // namespace bexil::agents
