#pragma once

#include <optional>
#include <string>
#include <vector>

#include "daemon/agents/AgentDetector.hpp"
#include "platform/SystemLog.hpp"
#include "shared/protocol/AIEngineType.hpp"

namespace bexil::desktop {

struct AgentScanResult {
    AIEngineType type;
    std::optional<std::string> version;
    std::optional<std::string> path;

    bool operator==(const AgentScanResult&) const = default;
};

// The installed agents in detection order, each asked for "--version" (5 s)
// one after the other. Blocks; `log` is the detector's channel.
std::vector<AgentScanResult> scanAgents(agents::AgentDetector& detector, SystemLog& log);

}  // namespace bexil::desktop
