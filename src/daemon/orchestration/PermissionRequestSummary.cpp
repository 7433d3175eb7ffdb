#include "daemon/orchestration/PermissionRequestSummary.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

namespace bexil::orchestration {

std::string permissionRequestSummary(const std::string& toolName, const boost::json::object& input) {
    std::string summary = "\xF0\x9F\x94\xA7 " + toolName;
    for (const char* key : {"command", "file_path", "query"}) {
        auto found = input.find(key);
        if (found == input.end() || !found->value().is_string()) continue;
        summary += "\n" + std::string(found->value().get_string());
        break;
    }
    auto reason = input.find("_decision_reason");
    if (reason != input.end() && reason->value().is_string() && !reason->value().get_string().empty())
        summary += "\n" + std::string(reason->value().get_string());
    return summary;
}

std::string permissionQuestionList(const std::string& summary, const std::string& toolName) {
    boost::json::object question{{"question", summary},
                                 {"header", "Permission"},
                                 {"options", boost::json::array{"Allow", "Always Allow " + toolName, "Deny"}},
                                 {"multiSelect", false}};
    return boost::json::serialize(boost::json::array{std::move(question)});
}

}  // namespace bexil::orchestration
