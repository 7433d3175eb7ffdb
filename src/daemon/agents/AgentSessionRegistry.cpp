/*
 * Keeps the daemon's agent sessions and the places held for new ones, and passes calls on to them.
 * Each access to the two maps and the reserved set runs as one step on the strand, so the
 * containers need no lock. The forwarding calls look a session up there first and then await the
 * session itself outside that step. A new session normally goes through reserve, then an insert;
 * unreserve is for a creation that failed.
 */
#include "daemon/agents/AgentSessionRegistry.hpp"

#include "daemon/agents/CodexSession.hpp"
#include "daemon/agents/ForwardingEngine.hpp"
#include "daemon/agents/GeminiSession.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil::agents {
namespace asio = boost::asio;

// Every piece of work is named before it is awaited (see RunOn.hpp).

AgentSessionRegistry::AgentSessionRegistry(asio::any_io_executor executor) : strand_(asio::make_strand(executor)) {}

asio::awaitable<void> AgentSessionRegistry::insertClaudeSession(std::string id,
                                                                std::shared_ptr<ClaudeCodeSession> session) {
    auto op = runOn(strand_, [this, id = std::move(id), session = std::move(session)] {
        // Giving up the reservation and adding the session happen in one strand step, so a
        // concurrent reserve never counts this session twice or misses it.
        reserved_.erase(id);
        // An entry already under this id is replaced without being terminated; the registry merely
        // lets go of its reference.
        claudeSessions[id] = session;
    });
    co_await std::move(op);
}

asio::awaitable<void> AgentSessionRegistry::insertEngineSession(std::string id, std::shared_ptr<AIEngine> session) {
    auto op = runOn(strand_, [this, id = std::move(id), session = std::move(session)] {
        reserved_.erase(id);
        engineSessions[id] = session;
    });
    co_await std::move(op);
}

asio::awaitable<std::shared_ptr<ClaudeCodeSession>> AgentSessionRegistry::findClaudeSession(std::string id) {
    auto op = runOn(strand_, [this, id = std::move(id)]() -> std::shared_ptr<ClaudeCodeSession> {
        auto found = claudeSessions.find(id);
        // The caller gets shared ownership, so the session stays alive while it is being awaited
        // even if its entry is erased meanwhile.
        return found == claudeSessions.end() ? nullptr : found->second;
    });
    co_return co_await std::move(op);
}

asio::awaitable<std::shared_ptr<AIEngine>> AgentSessionRegistry::findEngineSession(std::string id) {
    auto op = runOn(strand_, [this, id = std::move(id)]() -> std::shared_ptr<AIEngine> {
        auto found = engineSessions.find(id);
        return found == engineSessions.end() ? nullptr : found->second;
    });
    co_return co_await std::move(op);
}

asio::awaitable<void> AgentSessionRegistry::setClaudeStatusUpdateHandler(std::string id, StatusUpdateHandler handler) {
    auto session = co_await findClaudeSession(std::move(id));
    if (session) co_await session->setStatusUpdateHandler(std::move(handler));
}

asio::awaitable<void> AgentSessionRegistry::setClaudeSessionIdHandler(std::string id, SessionIdHandler handler) {
    auto session = co_await findClaudeSession(std::move(id));
    if (session) co_await session->setSessionIdHandler(std::move(handler));
}

asio::awaitable<void> AgentSessionRegistry::setClaudePermissionRequestHandler(std::string id,
                                                                              PermissionRequestHandler handler) {
    auto session = co_await findClaudeSession(std::move(id));
    if (session) co_await session->setPermissionRequestHandler(std::move(handler));
}

asio::awaitable<void> AgentSessionRegistry::setEngineStatusUpdateHandler(std::string id, StatusUpdateHandler handler) {
    // An unknown id needs no check of its own here, because dynamic_cast turns a null pointer into
    // null.
    auto session = co_await findEngineSession(std::move(id));
    // Every driver of this registry keeps its status callback the same way.
    if (auto* driver = dynamic_cast<ForwardingEngine*>(session.get()))
        co_await driver->setStatusUpdateHandler(std::move(handler));
}

asio::awaitable<void> AgentSessionRegistry::sendEngineResponse(std::string answer, std::string id) {
    auto session = co_await findEngineSession(std::move(id));
    if (!session) co_return;
    // The concrete type decides the route, since handleApprovalAnswer is called on CodexSession
    // and not through the AIEngine interface.
    if (auto* codex = dynamic_cast<CodexSession*>(session.get()))
        co_await codex->handleApprovalAnswer(std::move(answer));
    else
        co_await session->respondToQuestion(std::move(answer));
}

asio::awaitable<void> AgentSessionRegistry::sendEnginePermissionResponse(std::string answer, std::int64_t requestId,
                                                                         std::string id) {
    auto session = co_await findEngineSession(std::move(id));
    if (!session) co_return;
    if (auto* gemini = dynamic_cast<GeminiSession*>(session.get()))
        co_await gemini->respondToGeminiPermission(requestId, std::move(answer));
    else
        co_await session->respondToQuestion(std::move(answer));
}

asio::awaitable<void> AgentSessionRegistry::interruptSession(std::string id) {
    // The id is copied, not moved, because the second lookup may still need it. The engine map
    // goes first, so an id present in both maps reaches the engine session.
    std::shared_ptr<AIEngine> session = co_await findEngineSession(id);
    if (!session) session = co_await findClaudeSession(id);
    if (session) co_await session->interrupt();
}

asio::awaitable<void> AgentSessionRegistry::removeEngineSession(std::string id) {
    std::shared_ptr<AIEngine> session = co_await findEngineSession(id);
    if (!session) session = co_await findClaudeSession(id);
    // The entry is erased only after terminate has finished, so until then the session can still
    // be found and still counts towards the cap.
    if (session) co_await session->terminate();
    auto op = runOn(strand_, [this, id = std::move(id)] {
        // Erasing an id that a map does not hold does nothing, so there is no need to remember
        // which lookup succeeded.
        engineSessions.erase(id);
        claudeSessions.erase(id);
    });
    co_await std::move(op);
}

asio::awaitable<void> AgentSessionRegistry::removeClaudeSession(std::string id) {
    // Unlike removeEngineSession, this looks in the Claude map alone and leaves an engine session
    // with the same id running.
    auto session = co_await findClaudeSession(id);
    if (session) co_await session->terminate();
    auto op = runOn(strand_, [this, id = std::move(id)] { claudeSessions.erase(id); });
    co_await std::move(op);
}

asio::awaitable<std::size_t> AgentSessionRegistry::sessionCount() {
    // Both sizes are read in one step, so the sum belongs to a single moment. Held places are not
    // included, unlike in reserve.
    auto op = runOn(strand_, [this] { return claudeSessions.size() + engineSessions.size(); });
    co_return co_await std::move(op);
}

asio::awaitable<bool> AgentSessionRegistry::reserve(std::string id, std::size_t cap) {
    auto op = runOn(strand_, [this, id = std::move(id), cap] {
        // Check and insertion share one strand step, so two creates cannot both take the last
        // place. With a cap of 4, two open sessions and one held place, 3 is below 4 and the place
        // is given; the next call sees 4 and is refused.
        if (claudeSessions.size() + engineSessions.size() + reserved_.size() >= cap) return false;
        // This is a set, so reserving the same id again holds no second place.
        reserved_.insert(id);
        return true;
    });
    co_return co_await std::move(op);
}

asio::awaitable<void> AgentSessionRegistry::unreserve(std::string id) {
    // After the session's insertion the id is no longer in the set, so a late call changes
    // nothing.
    auto op = runOn(strand_, [this, id = std::move(id)] { reserved_.erase(id); });
    co_await std::move(op);
}

}  // namespace bexil::agents
