/*
 * Expands the "path" of a git request and passes it on only if the injected containment check
 * accepts the expanded form; otherwise it logs the path and builds the refusal.
 */
#include "daemon/workspace/GitPathGuard.hpp"

namespace bexil::workspace {

GitPathGuard::GitPathGuard(TildeExpander expand, Contains isPathInWorkspace, LogCallback log)
    : expand_(std::move(expand)), contains_(std::move(isPathInWorkspace)), log_(std::move(log)) {}

GitPathGuard::Guarded GitPathGuard::guardGitPath(const WSPacket& request, WSAction resultAction) const {
    auto path = request.value("path");
    // Both members are empty here, so callers must test for a folder, not just for a refusal.
    if (!path) return {};
    std::string expanded = expand_(*path);
    if (contains_(expanded)) return {std::move(expanded), std::nullopt};
    log_("git: path not in workspace \u2014 rejected: " + expanded);
    return {std::nullopt,
            WSPacket(resultAction, WSPacket::Payload{{"success", "false"}, {"error", "Path not in workspace"}},
                     request.id())};
}

}  // namespace bexil::workspace
