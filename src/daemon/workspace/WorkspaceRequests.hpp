#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/sessions/ShellSessionRegistry.hpp"
#include "daemon/core/families/SudoPasswordManager.hpp"
#include "daemon/workspace/RepoScanner.hpp"
#include "daemon/workspace/WorkspaceOrchestrator.hpp"
#include "daemon/workspace/WorkspacePaths.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/LogCallback.hpp"
#include "shared/util/SendReceipt.hpp"

namespace bexil::workspace {

// The workspace requests of the phone (scan, create, list, start, stop) and
// "repo:analyze": each takes the request and gives back the packets for the
// asking client, in the order they go out; none for a request that is
// dropped.
class WorkspaceRequests {
public:
    using Packets = std::vector<WSPacket>;

    struct Services {
        terminal::ShellSessionRegistry& registry;
        WorkspaceOrchestrator& orchestrator;
        SudoPasswordManager& sudo;
        TildeExpander expand;
        // Makes a folder reachable for file and git requests.
        std::function<void(std::string resolvedFolder)> registerWorkspacePath;
        // The stored last event of every agent session.
        std::function<std::vector<WSPacket>()> storedSessionEvents;
        // A scanner for one scan.
        std::function<std::unique_ptr<RepoScanner>()> makeScanner;
        // Output of a started workspace; called on the session's reader, one
        // chunk at a time in order. The first goes to the sudo prompt
        // watcher, which holds the receipt until it has looked; the second
        // to the last active client, holding it until the socket wrote it.
        std::function<void(std::string sessionId, std::string chunk, SendReceipt receipt)> watchForSudoPrompt;
        std::function<void(WSPacket packet, SendReceipt receipt)> sendPacedToLastActiveClient;
        LogCallback log;
        // The analysis reads the disk here.
        boost::asio::any_io_executor blocking;
    };

    explicit WorkspaceRequests(Services services);

    boost::asio::awaitable<Packets> scanRepos(std::string clientId, WSPacket request);
    boost::asio::awaitable<Packets> create(WSPacket request);
    boost::asio::awaitable<Packets> list(std::string clientId, WSPacket request);
    boost::asio::awaitable<Packets> start(WSPacket request);
    boost::asio::awaitable<Packets> stop(WSPacket request);
    boost::asio::awaitable<Packets> repoAnalyze(WSPacket request);

private:
    Services services_;
};

}  // namespace bexil::workspace
