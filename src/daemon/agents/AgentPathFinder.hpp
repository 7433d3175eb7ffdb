#pragma once

#include <optional>
#include <string>

#include "shared/protocol/AIEngineType.hpp"

namespace bexil::agents {

// Where the CLI of an engine type is installed. Blocks while it probes:
// call it from the blocking pool or a driver's own actor, never from the
// main actor.
class AgentPathFinder {
public:
    virtual ~AgentPathFinder() = default;
    virtual std::optional<std::string> findPath(AIEngineType type) = 0;
};

}  // namespace bexil::agents
