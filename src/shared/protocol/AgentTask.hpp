#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "shared/util/DateFormats.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil {

// A row of the backend table `agent_tasks`: work given to an agent in one
// tab of a workspace, and its state.
struct AgentTask {
    enum class TaskStatus : std::uint8_t { running, waiting, completed, error };

    Uuid id;
    Uuid userId;
    Uuid workspaceId;
    std::string tabId;
    std::string description;
    TaskStatus status = TaskStatus::running;
    std::optional<std::string> sessionId;
    // The agent kind as free text: rows may name engines this build lacks.
    std::optional<std::string> engineType;
    std::optional<std::string> errorMessage;
    Timestamp createdAt;
    Timestamp updatedAt;

    // "session_id", "engine_type" and "error_message" only when present.
    boost::json::object toJson() const;
    // DecodingError for a missing required key, a wrong type or an unknown status.
    static AgentTask fromJson(const boost::json::value& value);
};

std::string_view rawValue(AgentTask::TaskStatus status) noexcept;
std::optional<AgentTask::TaskStatus> taskStatusFromRawValue(std::string_view text) noexcept;

}  // namespace bexil
