#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/agents/AgentText.hpp"
#include "daemon/orchestration/EngineSessions.hpp"
#include "daemon/orchestration/SlashCommandScanner.hpp"
#include "shared/util/RunOn.hpp"
#include "shared/util/Outcome.hpp"

namespace bexil::orchestration {
namespace asio = boost::asio;

namespace {

// "~" expanded, absolute, symbolic links resolved as far as the path exists.
std::string resolvedFolder(const DaemonContext& context, const std::string& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(context.expandTilde(path), ec);
    if (ec) return context.expandTilde(path);
    auto resolved = std::filesystem::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal().string() : resolved.string();
}

std::string quotedList(const std::vector<std::string>& items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", \"" : "\"") + items[i] + "\"";
    return text + "]";
}

// Opens once, for every waiter; main actor.
class Gate {
public:
    explicit Gate(asio::any_io_executor executor) : timer_(executor, asio::steady_timer::time_point::max()) {}
    void open() {
        open_ = true;
        timer_.cancel();
    }
    asio::awaitable<void> wait() {
        if (open_) co_return;
        boost::system::error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

private:
    asio::steady_timer timer_;
    bool open_ = false;
};

}  // namespace

struct EngineSessions::Create {
    std::string clientId;
    std::string packetId;
    std::string sessionId;
    std::string path;
    AIEngineType engineType;
    PermissionMode mode;
    std::optional<std::string> apiKey, command, aiContext, message, images, workspaceId, tabId;
    EventForwarder::Session session;
};

PermissionMode EngineSessions::resolvePermissionMode(const WSPacket& packet, AIEngineType engineType) const {
    auto requested = packet.value("permissionMode");
    if (requested == "safe") return PermissionMode::safe;
    if (requested == "dangerous") return PermissionMode::dangerous;
    if (!services_.profiles || !services_.profiles->profile()) return PermissionMode::dangerous;
    return services_.profiles->profile()->isDangerousMode(engineType) ? PermissionMode::dangerous
                                                                      : PermissionMode::safe;
}

asio::awaitable<void> EngineSessions::rescanSlashCommands(std::string clientId) {
    std::vector<std::string> folders(context_.registeredWorkspacePaths().begin(),
                                     context_.registeredWorkspacePaths().end());
    context_.log("slashCommands: scanning paths " + quotedList(folders));
    co_await slashCommands_.rescan(folders);
    context_.log("slashCommands: found " + std::to_string(book_.detectedSlashCommands.size()) +
                 " commands, sending to " + clientId);
    slashCommands_.send(clientId);
}

void EngineSessions::answerWithError(const Create& create, const std::string& description) {
    context_.send(WSPacket(WSAction::error, WSPacket::Payload{{"message", description}}, create.packetId),
                  create.clientId);
}

asio::awaitable<void> EngineSessions::forgetFailedStart(const Create& create) {
    // A session that never ran holds no place under the cap.
    const std::string id = create.sessionId;
    auto registry = services_.agents->registry();
    if (create.engineType == AIEngineType::claude)
        co_await registry->removeClaudeSession(id);
    else
        co_await registry->removeEngineSession(id);
    book_.sessionStartTimes.erase(id);
    book_.sessionWorkspaceId.erase(id);
}

asio::awaitable<void> EngineSessions::handleEngineCreate(std::string clientId, WSPacket packet, std::string sessionId) {
    auto path = packet.value("path");
    auto typeText = packet.value("engineType");
    auto type = typeText ? engineTypeFromRawValue(*typeText) : std::nullopt;
    if (!packet.payload() || packet.payload()->empty() || !path || !type) {
        context_.log("engineCreate: missing path or engineType");
        co_return;
    }
    if (!services_.agents) co_return;
    auto create = std::make_shared<Create>();
    create->clientId = std::move(clientId);
    create->packetId = packet.id();
    create->path = std::string(*path);
    create->engineType = *type;
    create->apiKey = packet.ownedValue("apiKey");
    create->command = packet.ownedValue("command");
    create->aiContext = packet.ownedValue("aiContext");
    create->message = packet.ownedValue("message");
    create->images = packet.ownedValue("images");
    create->workspaceId = packet.ownedValue("workspaceId");
    create->tabId = packet.ownedValue("tabId");
    create->mode = resolvePermissionMode(packet, *type);
    create->sessionId = std::move(sessionId);
    const auto& id = create->sessionId;
    // Prompts of "engine:message" wait until the first one is handed over.
    lanes_.hold(id);
    KeyedTurns::Turn lane(lanes_, id);

    book_.sessionStartTimes[id] = std::chrono::duration<double>(context_.clock().wallNow().time_since_epoch()).count();
    if (create->workspaceId) book_.sessionWorkspaceId[id] = *create->workspaceId;
    context_.registerWorkspacePath(resolvedFolder(context_, create->path));
    co_await rescanSlashCommands(create->clientId);

    context_.log("engineCreate: type=" + std::string(displayName(*type)) + ", path=" + create->path + ", sid=" + id +
                 ", permissionMode=" + (create->mode == PermissionMode::safe ? "safe" : "dangerous"));
    create->session = EventForwarder::Session{
        id, *type == AIEngineType::claude ? std::string("claude") : std::string(rawValue(*type)), create->workspaceId,
        EventForwarder::workspaceName(create->path)};
    if (*type == AIEngineType::claude)
        co_await createClaude(create, lane);
    else
        co_await createEngine(create, lane);
}

asio::awaitable<void> EngineSessions::createClaude(std::shared_ptr<Create> create, KeyedTurns::Turn& lane) {
    const auto& id = create->sessionId;
    auto registry = services_.agents->registry();
    auto session = services_.agents->makeClaudeSession(id, create->path, create->aiContext, create->mode);
    co_await registry->insertClaudeSession(id, session);
    // The agent names its own session id in its first lines: the watcher
    // must hear of it before it can read them.
    co_await registry->setClaudeSessionIdHandler(id, forwarder_->sessionIdHandler());

    // The start runs on its own; the first prompt waits for it below.
    auto started = std::make_shared<Gate>(context_.mainExecutor());
    auto failure = std::make_shared<std::optional<std::string>>();
    auto forwarder = forwarder_;
    auto start = [session, forwarder, create, started, failure]() -> asio::awaitable<void> {
        auto starting = outcomeOf([&]() -> asio::awaitable<void> {
            co_await session->setFailureHandler(forwarder->failureHandler(create->session));
            co_await session->setPacedOutputHandler(forwarder->pacedOutputHandler(create->session));
            co_await session->startWithCallbacks(forwarder->outputHandler(create->session),
                                                 forwarder->completeHandler(create->session),
                                                 forwarder->askUserHandler(create->session));
        });
        auto outcome = co_await std::move(starting);
        *failure = std::move(outcome.failure);
        started->open();
    };
    asio::co_spawn(context_.mainExecutor(), std::move(start), asio::detached);

    co_await registry->setClaudeStatusUpdateHandler(id, forwarder_->statusHandler(create->session));
    co_await registry->setClaudePermissionRequestHandler(id, forwarder_->permissionHandler(create->session));
    context_.send(WSPacket(WSAction::engineCreate, WSPacket::Payload{{"sessionId", id}, {"engineType", "claude"}},
                           create->packetId),
                  create->clientId);
    co_await started->wait();
    if (*failure) {
        // The phone hears of a start that failed.
        context_.log("engineCreate error: " + **failure);
        co_await forgetFailedStart(*create);
        answerWithError(*create, **failure);
        lane.release();
        co_return;
    }
    // Registered once the start has greeted: the store keeps the turns, as
    // for every other engine, not the greeting.
    if (auto sync = services_.contextSync) {
        UltraContextSync::PendingEngine pending{"claude", create->path, create->workspaceId};
        auto registering = sync->registerPending(id, std::move(pending));
        co_await std::move(registering);
    }
    if (!create->message || create->message->empty()) {
        lane.release();
        co_return;
    }
    // The question goes on record before the agent can answer it.
    forwarder_->recordUserMessage(id, *create->message);
    if (auto found = co_await registry->findClaudeSession(id))
        co_await found->sendMessage(*create->message, create->images);
    lane.release();
    co_await firstPromptSteps(create);
}

asio::awaitable<void> EngineSessions::createEngine(std::shared_ptr<Create> create, KeyedTurns::Turn& lane) {
    const auto& id = create->sessionId;
    auto registry = services_.agents->registry();
    std::string command =
        create->command ? *create->command : std::string(cliCommand(create->engineType).value_or("echo"));
    auto engine = services_.agents->makeEngineSession(id, create->engineType, create->path, std::move(command),
                                                      create->apiKey, create->mode);
    co_await registry->insertEngineSession(id, engine);
    auto starting = outcomeOf([&]() -> asio::awaitable<void> {
        co_await engine->setCallbacks(forwarder_->outputHandler(create->session),
                                      forwarder_->completeHandler(create->session));
        co_await engine->setPacedOutputHandler(forwarder_->pacedOutputHandler(create->session));
        co_await engine->setAskUserHandler(forwarder_->askUserHandler(create->session));
        co_await engine->setFailureHandler(forwarder_->failureHandler(create->session));
        co_await engine->start();
    });
    auto started = co_await std::move(starting);
    const auto& failure = started.failure;
    if (failure) {
        context_.log("engineCreate error: " + *failure);
        co_await forgetFailedStart(*create);
        answerWithError(*create, *failure);
        lane.release();
        co_return;
    }
    co_await registry->setEngineStatusUpdateHandler(id, forwarder_->statusHandler(create->session));
    if (auto sync = services_.contextSync) {
        UltraContextSync::PendingEngine pending{std::string(rawValue(create->engineType)), create->path,
                                                create->workspaceId};
        auto registering = sync->registerPending(id, std::move(pending));
        co_await std::move(registering);
    }
    context_.send(
        WSPacket(WSAction::engineCreate,
                 WSPacket::Payload{{"sessionId", id}, {"engineType", std::string(rawValue(create->engineType))}},
                 create->packetId),
        create->clientId);
    if (!create->message || create->message->empty()) {
        lane.release();
        co_return;
    }
    forwarder_->recordUserMessage(id, *create->message);
    if (auto found = co_await registry->findEngineSession(id)) co_await found->sendMessage(*create->message);
    lane.release();
    co_await firstPromptSteps(create);
}

asio::awaitable<void> EngineSessions::firstPromptSteps(std::shared_ptr<Create> create) {
    const auto& id = create->sessionId;
    if (!create->workspaceId) co_return;
    auto workspace = parseUuid(*create->workspaceId);
    if (!workspace) co_return;
    forwarder_->createTask(id, *workspace, create->tabId.value_or(id),
                           std::string(agents::text::prefixCharacters(*create->message, 200)),
                           create->session.engineType);
}

}  // namespace bexil::orchestration
