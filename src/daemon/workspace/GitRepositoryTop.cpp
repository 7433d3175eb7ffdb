/*
 * Asks git for the top of the repository and compares it with the folder, so that operations on
 * the whole tree can be refused in a mere part of it.
 */
#include "daemon/workspace/GitRepositoryTop.hpp"

#include "daemon/workspace/WorkspacePaths.hpp"

namespace bexil::workspace {

boost::asio::awaitable<std::optional<std::string>> repositoryTopAbove(GitCommandRunner& git, std::string folder) {
    auto asking = git.runReadOnlyGitCommand({"rev-parse", "--show-toplevel"}, folder);
    GitResult top = co_await std::move(asking);
    if (!top.success || top.output.empty()) co_return std::nullopt;
    std::string resolvedTop = resolveSymlinks(top.output);
    // Both sides have their links resolved, or a workspace reached through a link would look
    // different from its own top.
    if (resolvedTop == resolveSymlinks(folder)) co_return std::nullopt;
    co_return resolvedTop;
}

std::string outsideWorkspaceRefusal(const std::string& top) {
    return "Refused: this workspace is part of the larger git repository at " + top +
           ", and this operation would change files outside the workspace";
}

}  // namespace bexil::workspace
