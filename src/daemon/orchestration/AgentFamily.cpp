#include "daemon/orchestration/AgentFamily.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "daemon/sessions/ShellSessionRegistry.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil::orchestration {

namespace {

// The engine sessions' registry is the one registry: the Claude sessions
// of "claude:create" go there too.
AgentExtraServices withOneRegistry(AgentExtraServices extras, const EngineSessionServices& engine) {
    if (engine.agents) extras.registry = engine.agents->registry();
    return extras;
}

}  // namespace

AgentFamily::AgentFamily(DaemonContext& context, std::shared_ptr<AgentSessionBook> book,
                         std::shared_ptr<AgentServices> agents, std::shared_ptr<SessionFileWatcher> sessionFileWatcher,
                         AgentExtraServices extras, EngineSessionServices engine)
    : context_(context),
      book_(std::move(book)),
      agents_(std::move(agents)),
      sessionFileWatcher_(sessionFileWatcher ? std::move(sessionFileWatcher)
                                             : std::make_shared<NullSessionFileWatcher>()),
      extras_(withOneRegistry(extras, engine)),
      claudeSessions_(std::make_shared<ClaudeSessions>(context, *book_, extras_)),
      gatewayRequests_(context, extras),
      mcpRequests_(context, extras),
      slashCommands_(context, *book_, extras_.host.homeDirectory),
      engineSessions_(context, *book_, slashCommands_, std::move(engine)) {}

AgentFamily::~AgentFamily() { stopSessionFileWatcher(); }

namespace {

// The family lives as long as the daemon, which the task holds.
boost::asio::awaitable<void> runSessionWatcher(std::shared_ptr<DaemonContext> daemon, AgentFamily* family) {
    co_await family->startSessionFileWatcher();
    daemon.reset();
}

}  // namespace

void AgentFamily::onStarted() {
    boost::asio::co_spawn(context_.mainExecutor(), runSessionWatcher(context_.weakContext().lock(), this),
                          boost::asio::detached);
    context_.log("UltraContext session watcher started");
}

void AgentFamily::onStop() { stopSessionFileWatcher(); }

boost::asio::awaitable<bool> AgentFamily::refusedAsFull(const std::string& clientId, const WSPacket& packet,
                                                        const std::string& sessionId) {
    if (!extras_.registry) co_return false;
    auto registry = extras_.registry;
    auto reserving = registry->reserve(sessionId, kMaxAgentSessions);
    if (co_await std::move(reserving)) co_return false;
    auto counting = registry->sessionCount();
    auto open = co_await std::move(counting);
    context_.log("agent session refused: " + std::to_string(open) + " are open");
    context_.send(WSPacket(WSAction::error,
                           WSPacket::Payload{{"message", "Too many agent sessions: at most " +
                                                             std::to_string(kMaxAgentSessions) + " run at once"}},
                           packet.id()),
                  clientId);
    co_return true;
}

boost::asio::awaitable<void> AgentFamily::giveBackPlace(std::string sessionId, std::exception_ptr failure) {
    auto registry = extras_.registry;
    if (registry) {
        auto giving = registry->unreserve(std::move(sessionId));
        co_await std::move(giving);
    }
    if (failure) std::rethrow_exception(failure);
}

// The place goes back however the create ends, unless its session took it.
boost::asio::awaitable<void> AgentFamily::handleClaudeCreate(std::string clientId, WSPacket packet) {
    const std::string id = newUuidText();
    auto refusing = refusedAsFull(clientId, packet, id);
    if (co_await std::move(refusing)) co_return;
    auto sessions = claudeSessions_;
    std::exception_ptr failure;
    try {
        auto creating = sessions->handleClaudeCreate(std::move(clientId), std::move(packet), id);
        co_await std::move(creating);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await giveBackPlace(id, failure);
}

boost::asio::awaitable<void> AgentFamily::handleClaudeClose(std::string clientId, WSPacket packet) {
    auto sessions = claudeSessions_;
    co_await sessions->handleClaudeClose(std::move(clientId), std::move(packet));
}

boost::asio::awaitable<void> AgentFamily::handleClaudeMessage(WSPacket packet) {
    auto sessions = claudeSessions_;
    co_await sessions->handleClaudeMessage(std::move(packet));
}

boost::asio::awaitable<void> AgentFamily::handleClaudeUserResponse(WSPacket packet) {
    auto sessions = claudeSessions_;
    co_await sessions->handleClaudeUserResponse(std::move(packet));
}

boost::asio::awaitable<void> AgentFamily::handleOpenClawStatus(std::string clientId, WSPacket packet) {
    co_await gatewayRequests_.handleOpenClawStatus(std::move(clientId), std::move(packet));
}

boost::asio::awaitable<void> AgentFamily::handleOpenClawMessage(std::string clientId, WSPacket packet) {
    co_await gatewayRequests_.handleOpenClawMessage(std::move(clientId), std::move(packet));
}

boost::asio::awaitable<void> AgentFamily::handleMCPList(std::string clientId, WSPacket packet) {
    co_await mcpRequests_.handleMCPList(std::move(clientId), std::move(packet));
}

boost::asio::awaitable<void> AgentFamily::handleMCPHealthCheck(std::string clientId, WSPacket packet) {
    co_await mcpRequests_.handleMCPHealthCheck(std::move(clientId), std::move(packet));
}

boost::asio::awaitable<void> AgentFamily::handleSlashCommandsRequest(std::string clientId, WSPacket packet) {
    co_await slashCommands_.handleRequest(std::move(clientId), std::move(packet));
}

boost::asio::awaitable<void> AgentFamily::handleEngineCreate(std::string clientId, WSPacket packet) {
    const std::string id = newUuidText();
    auto refusing = refusedAsFull(clientId, packet, id);
    if (co_await std::move(refusing)) co_return;
    std::exception_ptr failure;
    try {
        auto creating = engineSessions_.handleEngineCreate(std::move(clientId), std::move(packet), id);
        co_await std::move(creating);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await giveBackPlace(id, failure);
}

boost::asio::awaitable<void> AgentFamily::handleEngineMessage(WSPacket packet) {
    co_await engineSessions_.handleEngineMessage(std::move(packet));
}

boost::asio::awaitable<void> AgentFamily::handleEngineUserResponse(WSPacket packet) {
    co_await engineSessions_.handleEngineUserResponse(std::move(packet));
}

boost::asio::awaitable<void> AgentFamily::handleEngineClose(std::string clientId, WSPacket packet) {
    co_await engineSessions_.handleEngineClose(std::move(clientId), std::move(packet));
}

boost::asio::awaitable<void> AgentFamily::handleEngineInterrupt(WSPacket packet) {
    auto id = packet.value("sessionId");
    if (!id || !extras_.registry) co_return;
    auto registry = extras_.registry;
    co_await registry->interruptSession(std::string(*id));
}

boost::asio::awaitable<void> AgentFamily::startSessionFileWatcher() {
    if (extras_.contextSync) extras_.contextSync->resume();
    auto watcher = sessionFileWatcher_;
    co_await watcher->start();
}

void AgentFamily::stopSessionFileWatcher() {
    sessionFileWatcher_->stop();
    if (extras_.contextSync) extras_.contextSync->stop();
}

// The prompts to one session keep their order. A session's question waits
// for the answer, and an interrupt must not wait behind the turn it stops:
// both pass even a client at its bound.
PacketRoutes AgentFamily::routes() {
    using enum WSAction;
    return {
        PacketRoute::awaits(claudeCreate, handledBy(this, &AgentFamily::handleClaudeCreate)),
        PacketRoute::awaits(claudeClose, handledBy(this, &AgentFamily::handleClaudeClose)),
        PacketRoute::awaits(openclawStatus, handledBy(this, &AgentFamily::handleOpenClawStatus)),
        PacketRoute::awaits(openclawMessage, handledBy(this, &AgentFamily::handleOpenClawMessage)),
        PacketRoute::awaits(engineCreate, handledBy(this, &AgentFamily::handleEngineCreate)),
        PacketRoute::awaits(engineClose, handledBy(this, &AgentFamily::handleEngineClose)),
        PacketRoute::awaits(mcpList, handledBy(this, &AgentFamily::handleMCPList)),
        PacketRoute::awaits(mcpHealthCheck, handledBy(this, &AgentFamily::handleMCPHealthCheck)),
        PacketRoute::awaits(slashCommandsRequest, handledBy(this, &AgentFamily::handleSlashCommandsRequest)),
        PacketRoute::awaits(claudeMessage, handledBy(this, &AgentFamily::handleClaudeMessage))
            .inOrderOf("claude", "sessionId"),
        PacketRoute::awaits(claudeUserResponse, handledBy(this, &AgentFamily::handleClaudeUserResponse))
            .skippingQueue(),
        PacketRoute::awaits(engineMessage, handledBy(this, &AgentFamily::handleEngineMessage))
            .inOrderOf("engine", "sessionId"),
        PacketRoute::awaits(engineUserResponse, handledBy(this, &AgentFamily::handleEngineUserResponse))
            .skippingQueue(),
        PacketRoute::awaits(engineInterrupt, handledBy(this, &AgentFamily::handleEngineInterrupt)).skippingQueue(),
    };
}

}  // namespace bexil::orchestration
