#include "daemon/sessions/EnginePackets.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace bexil::orchestration {
namespace json = boost::json;

namespace {

// The first object of a question list, when the text is one.
std::optional<json::object> firstQuestion(const std::string& questions) {
    boost::system::error_code ec;
    auto parsed = json::parse(questions, ec);
    if (ec || !parsed.is_array() || parsed.get_array().empty()) return std::nullopt;
    for (const auto& entry : parsed.get_array())
        if (!entry.is_object()) return std::nullopt;
    return parsed.get_array().front().get_object();
}

std::string valueText(const json::value& value) {
    if (value.is_string()) return std::string(value.get_string());
    return json::serialize(value);
}

}  // namespace

WSPacket turnEndPacket(const std::string& sessionId, const std::string& engineType, const std::string& message,
                       const std::optional<std::string>& failure, const std::optional<std::string>& workspaceId) {
    WSPacket::Payload payload{{"sessionId", sessionId}, {"message", message}, {"engineType", engineType}};
    if (workspaceId) payload["workspaceId"] = *workspaceId;
    if (!failure) return WSPacket(WSAction::engineComplete, std::move(payload));
    payload["error"] = *failure;
    // Never an empty text for a turn that failed.
    if (message.empty()) payload["message"] = *failure;
    return WSPacket(WSAction::engineError, std::move(payload));
}

AskUserPacket askUserPacket(const std::string& sessionId, const std::string& engineType, const std::string& questions) {
    WSPacket::Payload payload{{"sessionId", sessionId}, {"questions", questions}, {"engineType", engineType}};
    std::optional<std::pair<std::string, std::string>> approvalType;
    auto first = engineType == "codex" || engineType == "gemini" ? firstQuestion(questions) : std::nullopt;
    if (first && engineType == "codex") {
        if (auto approval = first->find("_approvalId"); approval != first->end()) {
            auto approvalId = valueText(approval->value());
            payload["isPermission"] = "true";
            payload["permissionRequestId"] = approvalId;
            auto type = first->find("_approvalType");
            if (type != first->end() && type->value().is_string())
                approvalType.emplace(sessionId + ":" + approvalId, std::string(type->value().get_string()));
            auto question = first->find("_questionId");
            if (question != first->end() && question->value().is_string())
                payload["questionId"] = std::string(question->value().get_string());
        }
    } else if (first) {
        auto rpc = first->find("_permissionRpcId");
        if (rpc != first->end() && (rpc->value().is_int64() || rpc->value().is_uint64())) {
            payload["isPermission"] = "true";
            payload["permissionRequestId"] = json::serialize(rpc->value());
        }
    }
    return {WSPacket(WSAction::engineAskUser, std::move(payload)), std::move(approvalType)};
}

}  // namespace bexil::orchestration
