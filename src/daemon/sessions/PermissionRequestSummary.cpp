#include "daemon/sessions/PermissionRequestSummary.hpp"

#include <boost/json.hpp>

namespace bexil::orchestration::permissionRequest {

std::string permissionRequestSummary(const std::string& toolName, const boost::json::object& input) {
    std::string summary = "🔧 " + toolName;
    for (auto key : {"command", "file_path", "query"}) {
        auto* value = input.if_contains(key);
        if (value && value->is_string()) {
            summary += "\n" + std::string(value->get_string());
            break;
        }
    }
    if (auto* reason = input.if_contains("_decision_reason");
        reason && reason->is_string() && !reason->get_string().empty())
        summary += "\n" + std::string(reason->get_string());
    return summary;
}

std::optional<std::string> questionList(const std::string& summary, const std::string& toolName) {
    boost::json::array options{"Allow", "Always Allow " + toolName, "Deny"};
    boost::json::object question{
        {"question", summary}, {"header", "Permission"}, {"options", std::move(options)}, {"multiSelect", false}};
    try {
        return boost::json::serialize(boost::json::array{std::move(question)});
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string answerWord(const std::string& answer) {
    if (answer.find("Deny") != std::string::npos) return "Deny";
    if (answer.find("Always") != std::string::npos) return "Always";
    return "Allow";
}

}  // namespace bexil::orchestration::permissionRequest
