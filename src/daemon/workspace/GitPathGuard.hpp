#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/workspace/WorkspacePaths.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil::workspace {

// The first step of every git request: the folder git is to run in, or a
// refusal answered here when it lies outside every workspace.
class GitPathGuard {
public:
    using Send = std::function<boost::asio::awaitable<void>(WSPacket packet, std::string clientId)>;
    using Log = std::function<void(std::string line)>;
    // The containment check, given the tilde-expanded path.
    using Contains = std::function<bool(const std::string& path)>;

    GitPathGuard(TildeExpander expand, Contains isPathInWorkspace, Send send, Log log);

    // The expanded "path" of `request` when it lies inside a workspace.
    // Nothing without a "path" (no reply, no log line), and nothing after
    // answering {"success": "false", "error": "Path not in workspace"} under
    // `resultAction` for a folder outside.
    boost::asio::awaitable<std::optional<std::string>> guardGitPath(const WSPacket& request,
                                                                    const std::string& clientId,
                                                                    WSAction resultAction) const;

private:
    TildeExpander expand_;
    Contains contains_;
    Send send_;
    Log log_;
};

}  // namespace bexil::workspace
