#pragma once

#include <map>
#include <string>
#include <vector>

#include "daemon/sessions/KeptSessionEvents.hpp"
#include "platform/Clock.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil {

// One slash command or skill: its name and description.
using SlashCommand = std::map<std::string, std::string>;

// What the agent and workspace families keep about running agent sessions.
// Made by the composition root and handed to both; main actor.
struct AgentSessionBook {
    // Minimum seconds between two tool Live Activity updates of one session.
    static constexpr double laPushThrottle = 4.0;

    // Agent session id to agent task row id.
    std::map<std::string, Uuid> sessionTaskMap;
    // The last agent event per session, replayed by "workspace:list", each
    // cut to fit what the phone takes.
    KeptSessionEvents sessionLastEvent;
    // "<session id>:<approval id>" to the approval type of a Codex question.
    std::map<std::string, std::string> codexApprovalTypeCache;
    std::map<std::string, Clock::TimePoint> lastLAPushTime;
    // Seconds since 1970.
    std::map<std::string, double> sessionStartTimes;
    std::map<std::string, double> sessionContextPercent;
    // Only sessions listed here get Live Activity updates.
    std::map<std::string, std::string> sessionWorkspaceId;
    // The last slash-command scan.
    std::vector<SlashCommand> detectedSlashCommands;
};

}  // namespace bexil
