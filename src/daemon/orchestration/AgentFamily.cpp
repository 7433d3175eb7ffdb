#include "daemon/orchestration/AgentFamily.hpp"

namespace bexil::orchestration {

AgentFamily::AgentFamily(DaemonContext& context, AgentSessionBook& book, std::shared_ptr<AgentServices> agents,
                         std::shared_ptr<SessionFileWatcher> sessionFileWatcher, EngineSessionServices engine)
    : context_(context),
      book_(book),
      agents_(std::move(agents)),
      sessionFileWatcher_(sessionFileWatcher ? std::move(sessionFileWatcher)
                                             : std::make_shared<NullSessionFileWatcher>()),
      engineSessions_(context, book, *this, std::move(engine)) {}

boost::asio::awaitable<void> AgentFamily::handleEngineCreate(std::string clientId, WSPacket packet) {
    co_await engineSessions_.handleEngineCreate(std::move(clientId), std::move(packet));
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
    if (!id || !agents_) co_return;
    co_await agents_->interruptEngineSession(std::string(*id));
}

boost::asio::awaitable<void> AgentFamily::startSessionFileWatcher() {
    auto watcher = sessionFileWatcher_;
    co_await watcher->start();
}

}  // namespace bexil::orchestration
