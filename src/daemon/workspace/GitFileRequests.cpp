#include "daemon/workspace/GitFileRequests.hpp"

#include "daemon/workspace/GitPathGuard.hpp"

namespace bexil::workspace {
namespace asio = boost::asio;

namespace {

// The result action of each git request.
std::optional<WSAction> gitResultAction(WSAction action) noexcept {
    switch (action) {
    case WSAction::gitCheckpoint: return WSAction::gitCheckpointResult;
    case WSAction::gitDiff: return WSAction::gitDiffResult;
    case WSAction::gitRollback: return WSAction::gitRollbackResult;
    case WSAction::gitHistory: return WSAction::gitHistoryResult;
    case WSAction::gitFileDiff: return WSAction::gitFileDiffResult;
    case WSAction::gitBranches: return WSAction::gitBranchesResult;
    case WSAction::gitCheckout: return WSAction::gitCheckoutResult;
    case WSAction::gitPull: return WSAction::gitPullResult;
    case WSAction::gitStage: return WSAction::gitStageResult;
    case WSAction::gitDiscard: return WSAction::gitDiscardResult;
    default: return std::nullopt;
    }
}

}  // namespace

GitFileRequests::GitFileRequests(Services services)
    : services_(std::move(services)),
      history_(services_.git, services_.clock, services_.blocking),
      tree_(services_.git),
      files_(services_.blocking, services_.log) {}

bool GitFileRequests::serves(WSAction action) noexcept {
    return gitResultAction(action) || action == WSAction::fileTree || action == WSAction::fileRead;
}

asio::awaitable<std::optional<WSPacket>> GitFileRequests::handle(WSPacket request) {
    WSAction action = request.action();
    auto serving = action == WSAction::fileTree   ? fileTree(std::move(request))
                   : action == WSAction::fileRead ? fileRead(std::move(request))
                                                  : git(std::move(request));
    std::optional<WSPacket> reply = co_await std::move(serving);
    co_return reply;
}

asio::awaitable<GitFileRequests::Guarded> GitFileRequests::guard(const WSPacket& request, WSAction resultAction) const {
    Guarded guarded;
    GitPathGuard pathGuard(
        services_.expand, services_.isPathInWorkspace,
        [&guarded](WSPacket refusal, std::string) -> asio::awaitable<void> {
            guarded.refusal = std::move(refusal);
            co_return;
        },
        services_.log);
    const std::string noClient;
    auto guarding = pathGuard.guardGitPath(request, noClient, resultAction);
    guarded.folder = co_await std::move(guarding);
    co_return guarded;
}

asio::awaitable<std::optional<WSPacket>> GitFileRequests::git(WSPacket request) {
    auto result = gitResultAction(request.action());
    if (!result) co_return std::nullopt;
    // A required key is looked at before the path, so a request without it
    // gets no reply at all.
    if (request.action() == WSAction::gitFileDiff && !request.value("file")) co_return std::nullopt;
    if (request.action() == WSAction::gitCheckout && !request.value("branch")) co_return std::nullopt;
    auto guarding = guard(request, *result);
    Guarded guarded = co_await std::move(guarding);
    if (!guarded.folder) co_return guarded.refusal;
    std::string folder = std::move(*guarded.folder);
    auto operation = run(std::move(folder), std::move(request));
    WSPacket reply = co_await std::move(operation);
    co_return reply;
}

asio::awaitable<WSPacket> GitFileRequests::run(std::string folder, WSPacket request) {
    switch (request.action()) {
    case WSAction::gitCheckpoint: return history_.checkpoint(std::move(folder), std::move(request));
    case WSAction::gitDiff: return history_.diff(std::move(folder), std::move(request));
    case WSAction::gitRollback: return history_.rollback(std::move(folder), std::move(request));
    case WSAction::gitHistory: return history_.history(std::move(folder), std::move(request));
    case WSAction::gitFileDiff: return history_.fileDiff(std::move(folder), std::move(request));
    case WSAction::gitBranches: return tree_.branches(std::move(folder), std::move(request));
    case WSAction::gitCheckout: return tree_.checkout(std::move(folder), std::move(request));
    case WSAction::gitPull: return tree_.pull(std::move(folder), std::move(request));
    case WSAction::gitStage: return tree_.stage(std::move(folder), std::move(request));
    default: return tree_.discard(std::move(folder), std::move(request));
    }
}

asio::awaitable<std::optional<WSPacket>> GitFileRequests::fileTree(WSPacket request) {
    auto path = request.value("path");
    if (!path) {
        services_.log("fileTree: missing path");
        co_return std::nullopt;
    }
    std::string root = services_.expand(*path);
    if (!services_.isPathInWorkspace(root)) {
        services_.log("fileTree: path not in workspace \u2014 rejected: " + root);
        co_return FileBrowser::treeOutsideWorkspace(request);
    }
    auto walking = files_.fileTree(std::move(root), std::move(request));
    WSPacket reply = co_await std::move(walking);
    co_return reply;
}

asio::awaitable<std::optional<WSPacket>> GitFileRequests::fileRead(WSPacket request) {
    auto path = request.value("path");
    if (!path || !request.value("file")) co_return std::nullopt;
    std::string root = services_.expand(*path);
    if (!services_.isPathInWorkspace(root))
        co_return FileBrowser::readFailure(request, "Path not in a registered workspace");
    auto reading = files_.fileRead(std::move(root), std::move(request));
    WSPacket reply = co_await std::move(reading);
    co_return reply;
}

}  // namespace bexil::workspace
