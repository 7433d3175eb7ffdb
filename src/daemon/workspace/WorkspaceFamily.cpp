#include "daemon/workspace/WorkspaceFamily.hpp"

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "shared/account/AgentTaskService.hpp"
#include "shared/account/ProfileService.hpp"
#include "shared/protocol/Workspace.hpp"

namespace bexil::workspace {
namespace asio = boost::asio;

namespace {

// Output of a workspace's shell arrives on the session's reader; it reaches
// the phone from the main actor, in the order it was read, with the chunk's
// receipt held until the phone's socket has written it.
void sendPacedFromAnyThread(const std::weak_ptr<DaemonContext>& weak, WSPacket packet, SendReceipt receipt) {
    auto context = weak.lock();
    if (!context) return;
    context->post([weak, packet = std::move(packet), receipt = std::move(receipt)]() mutable {
        if (auto alive = weak.lock()) alive->sendPacedToLastActiveClient(packet, std::move(receipt));
    });
}

}  // namespace

WorkspaceFamily::WorkspaceFamily(DaemonContext& context, std::shared_ptr<AgentSessionBook> book,
                                 Dependencies dependencies)
    : context_(context),
      book_(std::move(book)),
      deps_(std::move(dependencies)),
      expand_([&context](std::string_view path) { return context.expandTilde(path); }),
      daemon_(context.weakContext()),
      processes_(*deps_.launcher, context.blockingExecutor(), context.clock()),
      git_(processes_, deps_.tools, deps_.host.variables),
      orchestrator_(WorkspaceOrchestrator::Dependencies{*deps_.registry,
                                                        processes_,
                                                        context.blockingExecutor(),
                                                        expand_,
                                                        deps_.host.variables,
                                                        deps_.host.homeDirectory,
                                                        deps_.tools,
                                                        {}}),
      requests_(requestServices()),
      gitFiles_(gitFileServices()),
      wizardAgents_(*deps_.agentSessions, deps_.makeEngine),
      wizard_(ProjectWizard::create(wizardServices())) {}

WorkspaceFamily::~WorkspaceFamily() = default;

bool WorkspaceFamily::isPathInWorkspace(const std::string& path) const {
    const auto& registered = context_.registeredWorkspacePaths();
    std::set<std::string, std::less<>> folders(registered.begin(), registered.end());
    std::vector<std::string> activeLocalPaths;
    if (const auto& active = context_.activeWorkspaces())
        for (const auto& workspace : *active) activeLocalPaths.push_back(workspace.localPath);
    return workspace::isPathInWorkspace(path, folders, activeLocalPaths, expand_);
}

WorkspaceRequests::Services WorkspaceFamily::requestServices() {
    auto daemon = daemon_;
    std::weak_ptr<SudoPasswordManager> weakSudo = deps_.sudo;
    auto main = context_.mainExecutor();
    return WorkspaceRequests::Services{
        *deps_.registry,
        orchestrator_,
        *deps_.sudo,
        expand_,
        [this](std::string folder) { context_.registerWorkspacePath(std::move(folder)); },
        [this] {
            std::vector<WSPacket> stored;
            for (const auto& [id, packet] : book_->sessionLastEvent) stored.push_back(packet);
            return stored;
        },
        [this] {
            return std::make_unique<RepoScanner>(processes_, context_.blockingExecutor(), context_.clock(),
                                                 deps_.host.homeDirectory, deps_.tools);
        },
        [weakSudo, main](std::string sessionId, std::string chunk, SendReceipt receipt) {
            auto broker = weakSudo.lock();
            if (!broker) return;
            // The watcher's look holds the chunk too: its receipt goes once
            // the look is done.
            asio::co_spawn(
                main,
                [broker, sessionId = std::move(sessionId), chunk = std::move(chunk)]() -> asio::awaitable<void> {
                    auto watching = broker->handleTerminalOutput(sessionId, chunk);
                    co_await std::move(watching);
                },
                [receipt = std::move(receipt)](std::exception_ptr) {});
        },
        [daemon](WSPacket packet, SendReceipt receipt) {
            sendPacedFromAnyThread(daemon, std::move(packet), std::move(receipt));
        },
        [this](std::string line) { context_.log(line); },
        context_.blockingExecutor()};
}

GitFileRequests::Services WorkspaceFamily::gitFileServices() {
    return GitFileRequests::Services{git_,
                                     context_.clock(),
                                     context_.blockingExecutor(),
                                     expand_,
                                     [this](const std::string& path) { return isPathInWorkspace(path); },
                                     [this](std::string line) { context_.log(line); }};
}

ProjectWizard::Services WorkspaceFamily::wizardServices() {
    auto daemon = daemon_;
    ProjectWizard::Services s{wizardAgents_,
                              processes_,
                              deps_.host.variables,
                              deps_.host.homeDirectory,
                              expand_,
                              deps_.tools.git,
                              deps_.ghCandidates,
                              context_.mainExecutor(),
                              {},
                              {},
                              {},
                              {},
                              {},
                              {},
                              {},
                              {},
                              {},
                              {},
                              {},
                              {},
                              {},
                              {},
                              {},
                              {}};
    s.log = [daemon](std::string line) {
        if (auto context = daemon.lock()) context->log(line);
    };
    s.sendToLastActiveClient = [daemon](WSPacket packet, SendReceipt receipt) {
        if (auto context = daemon.lock()) context->sendPacedToLastActiveClient(packet, std::move(receipt));
    };
    auto profiles = deps_.profiles;
    s.profilePermission = [profiles](AIEngineType type) -> std::optional<PermissionMode> {
        if (!profiles || !profiles->profile()) return std::nullopt;
        return profiles->profile()->isDangerousMode(type) ? PermissionMode::dangerous : PermissionMode::safe;
    };
    auto backend = deps_.backend;
    s.currentUserId = [backend]() -> asio::awaitable<Uuid> {
        auto asking = backend->requireSession();
        BackendAccess::Session session = co_await std::move(asking);
        co_return session.userId;
    };
    s.insertWorkspace = [backend](boost::json::object row) -> asio::awaitable<Workspace> {
        auto inserting = backend->insertWorkspace(std::move(row));
        boost::json::value inserted = co_await std::move(inserting);
        co_return Workspace::fromJson(inserted);
    };
    auto tasks = deps_.agentTasks;
    s.createTask = [tasks](Uuid workspaceId, std::string tabId, std::string description, std::string sessionId,
                           std::string engineType) -> asio::awaitable<std::optional<Uuid>> {
        if (!tasks) co_return std::nullopt;
        auto creating = tasks->createTask(workspaceId, std::move(tabId), std::move(description),
                                          std::optional<std::string>(std::move(sessionId)),
                                          std::optional<std::string>(std::move(engineType)));
        std::optional<AgentTask> task = co_await std::move(creating);
        if (!task) co_return std::nullopt;
        co_return task->id;
    };
    s.updateTaskStatus = [tasks](Uuid taskId, AgentTask::TaskStatus status) -> asio::awaitable<void> {
        if (!tasks) co_return;
        auto updating = tasks->updateTaskStatus(taskId, status, std::nullopt);
        co_await std::move(updating);
    };
    auto notifications = deps_.notifications;
    auto main = context_.mainExecutor();
    s.showLocalNotification = [notifications](std::string title, std::string body) {
        if (notifications) notifications->showLocalNotification(std::move(title), std::move(body));
    };
    s.notifyTaskCompleted = [notifications, main](std::string name, std::string text, Uuid workspaceId) {
        if (!notifications) return;
        asio::co_spawn(
            main,
            [notifications, name = std::move(name), text = std::move(text),
             id = uuidUpper(workspaceId)]() -> asio::awaitable<void> {
                auto pushing = notifications->notifyTaskCompleted(name, text, std::optional<std::string>(id));
                co_await std::move(pushing);
            },
            asio::detached);
    };
    s.notifyNeedsInput = [notifications](std::string name, std::string question, Uuid workspaceId) {
        if (notifications)
            notifications->notifyNeedsInput(std::move(name), std::move(question), uuidUpper(workspaceId));
    };
    s.storeLastEvent = [this](std::string sessionId, WSPacket packet) {
        book_->sessionLastEvent.insert_or_assign(std::move(sessionId), std::move(packet));
    };
    s.setSessionTask = [this](std::string sessionId, Uuid taskId) {
        book_->sessionTaskMap.insert_or_assign(std::move(sessionId), taskId);
    };
    s.sessionTask = [this](std::string sessionId) -> std::optional<Uuid> {
        auto it = book_->sessionTaskMap.find(sessionId);
        if (it == book_->sessionTaskMap.end()) return std::nullopt;
        return it->second;
    };
    s.findOnLoginPath = deps_.findOnLoginPath;
    s.blocking = context_.blockingExecutor();
    s.rememberCodexApprovalType = [this](std::string key, std::string approvalType) {
        book_->codexApprovalTypeCache.insert_or_assign(std::move(key), std::move(approvalType));
    };
    return s;
}

Family::Awaitable WorkspaceFamily::sendAll(std::vector<WSPacket> packets, std::string clientId) {
    for (const auto& packet : packets) context_.send(packet, clientId);
    co_return;
}

Family::Awaitable WorkspaceFamily::gitOrFile(std::string clientId, WSPacket packet) {
    std::optional<KeyedTurns::Turn> walk;
    if (packet.action() == WSAction::fileTree) {
        auto waiting = treeWalks_.acquire(clientId);
        co_await std::move(waiting);
        walk.emplace(treeWalks_, clientId);
    }
    auto handling = gitFiles_.handle(std::move(packet));
    std::optional<WSPacket> reply = co_await std::move(handling);
    if (reply) context_.send(*reply, clientId);
}

Family::Awaitable WorkspaceFamily::list(std::string clientId, WSPacket packet) {
    auto listing = requests_.list(clientId, std::move(packet));
    auto packets = co_await std::move(listing);
    auto sending = sendAll(std::move(packets), std::move(clientId));
    co_await std::move(sending);
}

Family::Awaitable WorkspaceFamily::create(std::string clientId, WSPacket packet) {
    auto creating = requests_.create(std::move(packet));
    auto packets = co_await std::move(creating);
    auto sending = sendAll(std::move(packets), std::move(clientId));
    co_await std::move(sending);
}

Family::Awaitable WorkspaceFamily::start(std::string clientId, WSPacket packet) {
    auto starting = requests_.start(std::move(packet));
    auto packets = co_await std::move(starting);
    auto sending = sendAll(std::move(packets), std::move(clientId));
    co_await std::move(sending);
}

Family::Awaitable WorkspaceFamily::stop(std::string clientId, WSPacket packet) {
    auto stopping = requests_.stop(std::move(packet));
    auto packets = co_await std::move(stopping);
    auto sending = sendAll(std::move(packets), std::move(clientId));
    co_await std::move(sending);
}

Family::Awaitable WorkspaceFamily::scanRepos(std::string clientId, WSPacket packet) {
    auto scanning = requests_.scanRepos(clientId, std::move(packet));
    auto packets = co_await std::move(scanning);
    auto sending = sendAll(std::move(packets), std::move(clientId));
    co_await std::move(sending);
}

Family::Awaitable WorkspaceFamily::repoAnalyze(std::string clientId, WSPacket packet) {
    auto waiting = analyses_.acquire(clientId);
    co_await std::move(waiting);
    KeyedTurns::Turn turn(analyses_, clientId);
    auto analysing = requests_.repoAnalyze(std::move(packet));
    auto packets = co_await std::move(analysing);
    auto sending = sendAll(std::move(packets), std::move(clientId));
    co_await std::move(sending);
}

Family::Awaitable WorkspaceFamily::wizardStart(std::string clientId, WSPacket packet) {
    auto wizard = wizard_;
    auto starting = wizard->wizardStart(std::move(packet));
    auto packets = co_await std::move(starting);
    auto sending = sendAll(std::move(packets), std::move(clientId));
    co_await std::move(sending);
}

Family::Awaitable WorkspaceFamily::wizardExecute(std::string clientId, WSPacket packet) {
    auto wizard = wizard_;
    auto executing = wizard->wizardExecute(std::move(packet));
    auto packets = co_await std::move(executing);
    auto sending = sendAll(std::move(packets), std::move(clientId));
    co_await std::move(sending);
}

// A request that can take minutes (an install, a scan, a pull) is answered
// when it is done, and the client's next requests are not held behind it.
// The git and file requests share one path: the containment check, then
// the operation, then at most one reply. A git reply arriving from a phone
// is answered as unknown.
PacketRoutes WorkspaceFamily::routes() {
    using enum WSAction;
    auto gitOrFile = handledBy(this, &WorkspaceFamily::gitOrFile);
    PacketRoutes routes{
        PacketRoute::awaits(workspaceList, handledBy(this, &WorkspaceFamily::list)),
        PacketRoute::awaits(workspaceCreate, handledBy(this, &WorkspaceFamily::create)),
        PacketRoute::awaits(workspaceStart, handledBy(this, &WorkspaceFamily::start)),
        PacketRoute::awaits(workspaceStop, handledBy(this, &WorkspaceFamily::stop)),
        PacketRoute::awaits(workspaceScanRepos, handledBy(this, &WorkspaceFamily::scanRepos)),
        PacketRoute::awaits(repoAnalyze, handledBy(this, &WorkspaceFamily::repoAnalyze)),
        PacketRoute::awaits(wizardStart, handledBy(this, &WorkspaceFamily::wizardStart)),
        PacketRoute::awaits(wizardExecute, handledBy(this, &WorkspaceFamily::wizardExecute)),
        PacketRoute::awaits(fileTree, gitOrFile),
        PacketRoute::awaits(fileRead, gitOrFile),
    };
    for (const auto& git : GitFileRequests::gitActions()) {
        routes.push_back(PacketRoute::awaits(git.request, gitOrFile));
        routes.push_back(PacketRoute::unknown(git.result));
    }
    return routes;
}

}  // namespace bexil::workspace
