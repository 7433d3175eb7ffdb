#include "shared/protocol/AgentTask.hpp"

#include <array>

#include "shared/util/Json.hpp"

namespace bexil {
namespace {

constexpr std::array<std::string_view, 4> kStatusNames{"running", "waiting", "completed", "error"};

}  // namespace

std::string_view rawValue(AgentTask::TaskStatus status) noexcept {
    return kStatusNames[static_cast<std::size_t>(status)];
}

std::optional<AgentTask::TaskStatus> taskStatusFromRawValue(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kStatusNames.size(); ++i)
        if (kStatusNames[i] == text) return static_cast<AgentTask::TaskStatus>(i);
    return std::nullopt;
}

boost::json::object AgentTask::toJson() const {
    boost::json::object obj{
        {"id", uuidUpper(id)}, {"user_id", uuidUpper(userId)}, {"workspace_id", uuidUpper(workspaceId)},
        {"tab_id", tabId},     {"description", description},   {"status", rawValue(status)},
    };
    json::putOptional(obj, "session_id", sessionId);
    json::putOptional(obj, "engine_type", engineType);
    json::putOptional(obj, "error_message", errorMessage);
    obj["created_at"] = formatBackendDate(createdAt);
    obj["updated_at"] = formatBackendDate(updatedAt);
    return obj;
}

AgentTask AgentTask::fromJson(const boost::json::value& value) {
    const auto& obj = json::requireObject(value, "AgentTask");
    return {
        json::requireUuid(obj, "id"),
        json::requireUuid(obj, "user_id"),
        json::requireUuid(obj, "workspace_id"),
        json::requireString(obj, "tab_id"),
        json::requireString(obj, "description"),
        json::requireEnum(obj, "status", taskStatusFromRawValue),
        json::optionalString(obj, "session_id"),
        json::optionalString(obj, "engine_type"),
        json::optionalString(obj, "error_message"),
        json::requireBackendDate(obj, "created_at"),
        json::requireBackendDate(obj, "updated_at"),
    };
}

}  // namespace bexil
