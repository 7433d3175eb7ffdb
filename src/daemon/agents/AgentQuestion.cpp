/*
 * Writes agent questions as JSON: toJson puts the display fields and the daemon's own keys into
 * one object, and listToJson gathers those objects, in order, into one array text.
 */
#include "daemon/agents/AgentQuestion.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

namespace bexil::agents {

boost::json::object AgentQuestion::toJson() const {
    boost::json::object o;
    o["question"] = question;
    o["header"] = header;
    boost::json::array opts;
    for (const auto& option : options) opts.emplace_back(option);
    o["options"] = std::move(opts);
    o["multiSelect"] = multiSelect;
    // An unset optional leaves its key out instead of writing null, while a set false is still
    // written.
    if (isSecret) o["isSecret"] = *isSecret;
    if (approvalId) o[kApprovalIdKey] = *approvalId;
    if (approvalType) o[kApprovalTypeKey] = *approvalType;
    if (questionId) o[kQuestionIdKey] = *questionId;
    if (permissionRpcId) o[kPermissionRpcIdKey] = *permissionRpcId;
    if (isGeminiPermission) o[kIsGeminiPermissionKey] = true;
    return o;
}

std::string AgentQuestion::listToJson(const std::vector<AgentQuestion>& questions) {
    boost::json::array list;
    for (const auto& q : questions) list.emplace_back(q.toJson());
    return boost::json::serialize(list);
}

}  // namespace bexil::agents
