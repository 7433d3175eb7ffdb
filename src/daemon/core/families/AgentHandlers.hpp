#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/families/PacketRoute.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil::orchestration {

// One slash command or skill: its name and description.
using SlashCommand = std::map<std::string, std::string>;

// The agent packet handlers. Those given a client id answer that client
// themselves; those given the packet alone feed sessions whose output goes
// to the last active client.
class AgentHandlers {
public:
    using Awaitable = boost::asio::awaitable<void>;

    virtual ~AgentHandlers() = default;

    // The family's actions, each once: how it is answered and its handler.
    // The handlers hold the family; the dispatcher reads them while it lives.
    virtual PacketRoutes routes() = 0;

    // Reads the user's and each folder's slash-command and skill files; the
    // first occurrence of a name wins. Synchronous, on the main actor.
    virtual std::vector<SlashCommand> scanSlashCommands(const std::vector<std::string>& folders) = 0;

    // Sends "agents:slash_commands" built from the daemon's last scan to the
    // client, or to every phone without one.
    virtual Awaitable sendSlashCommands(std::optional<std::string> clientId) = 0;

    // Daemon start runs it in a task of its own: starts the transcript
    // watcher unless it runs already.
    virtual Awaitable startSessionFileWatcher() = 0;
    // Daemon stop calls it: the transcript watcher and the context sync stop
    // until the next start. Returns at once.
    virtual void stopSessionFileWatcher() = 0;
};

}  // namespace bexil::orchestration
