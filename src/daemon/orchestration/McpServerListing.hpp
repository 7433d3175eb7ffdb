#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "shared/protocol/WSPacket.hpp"

namespace bexil::orchestration {

// The MCP servers configured in the settings files of the installed agents
// and editors, one flat entry per server. Reads only.
namespace mcpServers {

// {"name", "engine", "scope", "type", "command"}.
using Entry = std::map<std::string, std::string>;

// Appends the servers of one settings file: the map under `serverKey` (else
// under `fallbackKey`) as "global", and with `projectsKey` and
// `projectPath` the project's own map as "project", skipping names the
// engine already lists.
void collectMCPServers(std::vector<Entry>& list, const std::string& path, const std::string& engine,
                       const std::string& serverKey, const std::optional<std::string>& fallbackKey,
                       const std::optional<std::string>& projectsKey, const std::optional<std::string>& projectPath,
                       const std::string& home);

std::string mcpServerType(const boost::json::value& config);
std::string mcpServerCommandLine(const boost::json::value& config);

// The seven settings files under `home` in their fixed order; Claude's
// file also for the project at `projectPath`.
std::vector<Entry> scanMCPServers(const std::string& home, const std::optional<std::string>& projectPath);

// The payload of "mcp:list_result".
WSPacket::Payload mcpListPayload(const std::vector<Entry>& entries);

}  // namespace mcpServers
}  // namespace bexil::orchestration
