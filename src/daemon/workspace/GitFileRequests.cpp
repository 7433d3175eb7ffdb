/*
 * Answers the client's git and file requests by checking the folder they name and then awaiting
 * the matching operation. handle sends tree and read requests to their own methods and everything
 * else to git, which looks the action up in the table kGitActions and runs its row. An empty
 * result means that no reply is sent; a folder that fails the check does get a reply that says so.
 * The history, tree and file helpers are members shared by all requests, so the object has to
 * outlive every awaited operation.
 */
#include "daemon/workspace/GitFileRequests.hpp"

namespace bexil::workspace {
namespace asio = boost::asio;

namespace {

using Operations = GitFileRequests::Operations;
using enum WSAction;

// Each row holds the request's action, the reply's action, the required key ({} for none) and the
// operation. The lambdas capture nothing, so they convert to plain function pointers and the table
// can be constexpr. A new git request needs only a row here.
constexpr GitFileRequests::GitAction kGitActions[] = {
    {gitCheckpoint,
     gitCheckpointResult,
     {},
     [](Operations& o, std::string f, WSPacket r) { return o.history.checkpoint(std::move(f), std::move(r)); }},
    {gitDiff,
     gitDiffResult,
     {},
     [](Operations& o, std::string f, WSPacket r) { return o.history.diff(std::move(f), std::move(r)); }},
    {gitRollback,
     gitRollbackResult,
     {},
     [](Operations& o, std::string f, WSPacket r) { return o.history.rollback(std::move(f), std::move(r)); }},
    {gitHistory,
     gitHistoryResult,
     {},
     [](Operations& o, std::string f, WSPacket r) { return o.history.history(std::move(f), std::move(r)); }},
    {gitFileDiff, gitFileDiffResult, "file",
     [](Operations& o, std::string f, WSPacket r) { return o.history.fileDiff(std::move(f), std::move(r)); }},
    {gitBranches,
     gitBranchesResult,
     {},
     [](Operations& o, std::string f, WSPacket r) { return o.tree.branches(std::move(f), std::move(r)); }},
    {gitCheckout, gitCheckoutResult, "branch",
     [](Operations& o, std::string f, WSPacket r) { return o.tree.checkout(std::move(f), std::move(r)); }},
    {gitPull,
     gitPullResult,
     {},
     [](Operations& o, std::string f, WSPacket r) { return o.tree.pull(std::move(f), std::move(r)); }},
    {gitStage,
     gitStageResult,
     {},
     [](Operations& o, std::string f, WSPacket r) { return o.tree.stage(std::move(f), std::move(r)); }},
    {gitDiscard,
     gitDiscardResult,
     {},
     [](Operations& o, std::string f, WSPacket r) { return o.tree.discard(std::move(f), std::move(r)); }},
};

// The pointer leads into the static table and stays valid; null means the action is no git
// request.
const GitFileRequests::GitAction* gitActionOf(WSAction action) noexcept {
    for (const auto& row : kGitActions)
        if (row.request == action) return &row;
    return nullptr;
}

}  // namespace

std::span<const GitFileRequests::GitAction> GitFileRequests::gitActions() noexcept { return kGitActions; }

// The members are built from services_, not from the parameter, which has been moved from by then.
// This relies on services_ being declared first in the class.
GitFileRequests::GitFileRequests(Services services)
    : services_(std::move(services)),
      history_(services_.git, services_.clock, services_.blocking),
      tree_(services_.git),
      guard_(services_.expand, services_.isPathInWorkspace, services_.log),
      files_(services_.blocking, services_.log) {}

asio::awaitable<std::optional<WSPacket>> GitFileRequests::handle(WSPacket request) {
    // Read before the request is moved into one of the calls below. Only the chosen branch runs,
    // so the request is moved once. The enumerators are written with WSAction:: because a bare
    // fileTree would name the method here.
    WSAction action = request.action();
    auto serving = action == WSAction::fileTree   ? fileTree(std::move(request))
                   : action == WSAction::fileRead ? fileRead(std::move(request))
                                                  : git(std::move(request));
    std::optional<WSPacket> reply = co_await std::move(serving);
    co_return reply;
}

asio::awaitable<std::optional<WSPacket>> GitFileRequests::git(WSPacket request) {
    const auto* row = gitActionOf(request.action());
    if (!row) co_return std::nullopt;
    // Tested ahead of the guard, so a gitCheckout without "branch" gets no reply even when its
    // path would be refused.
    if (!row->requiredKey.empty() && !request.value(row->requiredKey)) co_return std::nullopt;
    // The guard needs the request whole, so it has to come before the move below; it gets the
    // reply's action for a refusal.
    auto guarded = guard_.guardGitPath(request, row->result);
    if (!guarded.folder) co_return std::move(guarded.refusal);
    auto operation = row->run(operations_, std::move(*guarded.folder), std::move(request));
    WSPacket reply = co_await std::move(operation);
    co_return reply;
}

asio::awaitable<std::optional<WSPacket>> GitFileRequests::fileTree(WSPacket request) {
    auto path = request.value("path");
    if (!path) {
        services_.log("fileTree: missing path");
        co_return std::nullopt;
    }
    // The expanded path is what is both checked and walked; checking the raw text would test a
    // different string from the one used.
    std::string root = services_.expand(*path);
    if (!services_.isPathInWorkspace(root)) {
        services_.log("fileTree: path not in workspace \u2014 rejected: " + root);
        // Builds the reply from the request, which is still intact because it is moved only after
        // the check has passed.
        co_return FileBrowser::treeOutsideWorkspace(request);
    }
    auto walking = files_.fileTree(std::move(root), std::move(request));
    WSPacket reply = co_await std::move(walking);
    co_return reply;
}

asio::awaitable<std::optional<WSPacket>> GitFileRequests::fileRead(WSPacket request) {
    auto path = request.value("path");
    // Both keys are required, and unlike in fileTree a missing one is not logged.
    if (!path || !request.value("file")) co_return std::nullopt;
    std::string root = services_.expand(*path);
    if (!services_.isPathInWorkspace(root))
        co_return FileBrowser::readFailure(request, "Path not in a registered workspace");
    // `root` is the expanded path that passed the check; the file's name travels on inside the
    // request.
    auto reading = files_.fileRead(std::move(root), std::move(request));
    WSPacket reply = co_await std::move(reading);
    co_return reply;
}

}  // namespace bexil::workspace
