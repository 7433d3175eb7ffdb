#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/HostStatistics.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil::terminal {

// What a tool run left: its standard output, or why it could not start.
struct ToolOutput {
    std::optional<std::string> launchError;
    std::string output;
};

// The host figures one system-resources reply is made of.
struct SystemReadings {
    std::optional<CpuTicks> cpu;
    std::optional<std::uint64_t> memoryUsedBytes;
    std::uint64_t physicalMemoryBytes = 0;
    std::optional<DiskSpace> rootDisk;
};

// A line split at runs of spaces into at most `maxFields` fields, the last
// being the rest of the line.
std::vector<std::string_view> splitFields(std::string_view line, std::size_t maxFields);

// "~" expanded and a trailing "/" added: the prefix a working folder must
// have to lie in the workspace.
std::string normalisedWorkspacePath(std::string_view path, std::string_view home);
// The PIDs whose working folder (lsof's "-Fnp" lines) lies in the workspace.
std::set<std::string> workspacePidsFromLsof(std::string_view output, const std::string& normalisedPath);

// "devtools:system_resources_result"; updates `previousCPUTicks` when the
// CPU reading succeeded.
WSPacket systemResourcesReply(const WSPacket& request, const SystemReadings& readings,
                              std::optional<CpuTicks>& previousCPUTicks);

// "devtools:process_list_result" from the output of ps aux, limited to
// `pids` when given; nothing when the list cannot be made into JSON text.
std::optional<WSPacket> processListReply(const WSPacket& request, const ToolOutput& ps,
                                         const std::optional<std::set<std::string>>& pids);

// "devtools:ports_list_result" from the output of lsof -iTCP -P -n.
std::optional<WSPacket> portsListReply(const WSPacket& request, const ToolOutput& lsof,
                                       const std::optional<std::set<std::string>>& pids);

// The PID a kill request may signal, or the reply that refuses it.
std::variant<std::int32_t, WSPacket> processKillTarget(const WSPacket& request, int daemonPid);
// The reply once SIGTERM was sent (0) or failed with that error number.
WSPacket processKillReply(const WSPacket& request, int signalError);

}  // namespace bexil::terminal
