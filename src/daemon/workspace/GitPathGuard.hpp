#pragma once

#include <functional>
#include <optional>
#include <string>

#include "daemon/workspace/WorkspacePaths.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/LogCallback.hpp"

namespace bexil::workspace {

// The first step of every git request: the folder git is to run in, or the
// refusal to answer when it lies outside every workspace.
class GitPathGuard {
public:
    // The containment check, given the tilde-expanded path.
    using Contains = std::function<bool(const std::string& path)>;

    GitPathGuard(TildeExpander expand, Contains isPathInWorkspace, LogCallback log);

    struct Guarded {
        std::optional<std::string> folder;
        std::optional<WSPacket> refusal;
    };

    // The expanded "path" of `request` when it lies inside a workspace.
    // Neither without a "path" (no reply, no log line); for a folder
    // outside, the refusal {"success": "false", "error": "Path not in
    // workspace"} under `resultAction`.
    Guarded guardGitPath(const WSPacket& request, WSAction resultAction) const;

private:
    TildeExpander expand_;
    Contains contains_;
    LogCallback log_;
};

}  // namespace bexil::workspace
