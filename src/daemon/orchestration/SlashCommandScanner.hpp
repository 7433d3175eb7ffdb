#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shared/protocol/WSPacket.hpp"

namespace bexil::orchestration {

// Finds the user's custom slash commands (Markdown files) and skills
// (folders holding "SKILL.md") in the agent configuration of the home
// folder and of workspace folders. Reads only; never fails.
namespace slashCommands {

// {"name": "/…", "description": at most 80 characters}.
using Entry = std::map<std::string, std::string>;

inline constexpr std::size_t kDescriptionLimit = 80;
inline constexpr std::size_t kReadLimit = 2048;

// Commands before skills; the home folder's before the folders' in their
// order; names ascending within a folder. The first file of a derived name
// wins and later ones are not read. `home` is the platform's home folder.
std::vector<Entry> scanSlashCommands(const std::string& home, const std::vector<std::string>& folders);

// The name and one-line description of one command or skill file, from its
// front matter or its first body line; `defaultName` when it names none.
std::pair<std::string, std::string> parseSlashCommandFile(const std::string& path, const std::string& defaultName);

// The folders a request scans: the registered ones, then the request's own
// path ("~" expanded, made absolute, links resolved) unless already there.
std::vector<std::string> requestFolders(const std::set<std::string>& registered, const std::optional<std::string>& path,
                                        const std::string& home);

// The payload of "agents:slash_commands": {"commands": the entries as
// compact JSON}.
WSPacket::Payload slashCommandsPayload(const std::vector<Entry>& entries);

}  // namespace slashCommands
}  // namespace bexil::orchestration
