#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/workspace/FileBrowser.hpp"
#include "daemon/workspace/GitCommandRunner.hpp"
#include "daemon/workspace/GitHistoryOperations.hpp"
#include "daemon/workspace/GitPathGuard.hpp"
#include "daemon/workspace/GitTreeOperations.hpp"
#include "daemon/workspace/WorkspacePaths.hpp"
#include "platform/Clock.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/LogCallback.hpp"

namespace bexil::workspace {

// The git and file requests of the phone: the containment check first, then
// the operation; the one reply for the asking client, or none for a request
// without its required keys.
class GitFileRequests {
public:
    using Contains = GitPathGuard::Contains;

    struct Services {
        GitCommandRunner& git;
        Clock& clock;
        // Walks and reads of files run here.
        boost::asio::any_io_executor blocking;
        TildeExpander expand;
        Contains isPathInWorkspace;
        LogCallback log;
    };

    // The operations a git request runs in the folder that passed the guard.
    struct Operations {
        GitHistoryOperations& history;
        GitTreeOperations& tree;
    };

    // One git request of the phone, written once: its action, the action of
    // its reply, the key it cannot do without (looked at before the path, so
    // a request without it gets no reply at all) and its operation.
    struct GitAction {
        WSAction request;
        WSAction result;
        std::string_view requiredKey;
        boost::asio::awaitable<WSPacket> (*run)(Operations& operations, std::string folder, WSPacket request);
    };
    static std::span<const GitAction> gitActions() noexcept;

    explicit GitFileRequests(Services services);

    // The reply to one git or file request, or none.
    boost::asio::awaitable<std::optional<WSPacket>> handle(WSPacket request);

    boost::asio::awaitable<std::optional<WSPacket>> fileTree(WSPacket request);
    boost::asio::awaitable<std::optional<WSPacket>> fileRead(WSPacket request);

private:
    boost::asio::awaitable<std::optional<WSPacket>> git(WSPacket request);

    Services services_;
    GitHistoryOperations history_;
    GitTreeOperations tree_;
    Operations operations_{history_, tree_};
    GitPathGuard guard_;
    FileBrowser files_;
};

}  // namespace bexil::workspace
