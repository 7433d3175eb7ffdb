#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/workspace/FileBrowser.hpp"
#include "daemon/workspace/GitCommandRunner.hpp"
#include "daemon/workspace/GitHistoryOperations.hpp"
#include "daemon/workspace/GitTreeOperations.hpp"
#include "daemon/workspace/WorkspacePaths.hpp"
#include "platform/Clock.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil::workspace {

// The git and file requests of the phone: the containment check first, then
// the operation; the one reply for the asking client, or none for a request
// without its required keys.
class GitFileRequests {
public:
    using Log = std::function<void(std::string line)>;
    // The containment check, given the tilde-expanded path.
    using Contains = std::function<bool(const std::string& path)>;

    struct Services {
        GitCommandRunner& git;
        Clock& clock;
        // Walks and reads of files run here.
        boost::asio::any_io_executor blocking;
        TildeExpander expand;
        Contains isPathInWorkspace;
        Log log;
    };

    explicit GitFileRequests(Services services);

    // True for the ten git actions and the two file actions.
    static bool serves(WSAction action) noexcept;

    // The reply to one request whose action `serves`.
    boost::asio::awaitable<std::optional<WSPacket>> handle(WSPacket request);

    boost::asio::awaitable<std::optional<WSPacket>> fileTree(WSPacket request);
    boost::asio::awaitable<std::optional<WSPacket>> fileRead(WSPacket request);

private:
    // The folder git runs in, or the refusal.
    struct Guarded {
        std::optional<std::string> folder;
        std::optional<WSPacket> refusal;
    };
    boost::asio::awaitable<Guarded> guard(const WSPacket& request, WSAction resultAction) const;
    boost::asio::awaitable<std::optional<WSPacket>> git(WSPacket request);
    // The operation of a git request whose folder passed the guard.
    boost::asio::awaitable<WSPacket> run(std::string folder, WSPacket request);

    Services services_;
    GitHistoryOperations history_;
    GitTreeOperations tree_;
    FileBrowser files_;
};

}  // namespace bexil::workspace
