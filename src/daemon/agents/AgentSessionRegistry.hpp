#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "daemon/agents/AIEngine.hpp"
#include "daemon/agents/ClaudeCodeSession.hpp"

namespace bexil::agents {

// The agent sessions of the daemon by agent session id: Claude Code
// sessions in one map, every other driver in the other. An actor: the maps
// live on its strand; each operation finds the session there and then
// awaits the session on its own actor. An unknown id does nothing.
class AgentSessionRegistry {
public:
    explicit AgentSessionRegistry(boost::asio::any_io_executor executor);

    boost::asio::awaitable<void> insertClaudeSession(std::string id, std::shared_ptr<ClaudeCodeSession> session);
    boost::asio::awaitable<void> insertEngineSession(std::string id, std::shared_ptr<AIEngine> session);
    boost::asio::awaitable<std::shared_ptr<ClaudeCodeSession>> findClaudeSession(std::string id);
    boost::asio::awaitable<std::shared_ptr<AIEngine>> findEngineSession(std::string id);

    boost::asio::awaitable<void> setClaudeStatusUpdateHandler(std::string id, StatusUpdateHandler handler);
    boost::asio::awaitable<void> setClaudeSessionIdHandler(std::string id, SessionIdHandler handler);
    boost::asio::awaitable<void> setClaudePermissionRequestHandler(std::string id, PermissionRequestHandler handler);
    boost::asio::awaitable<void> setEngineStatusUpdateHandler(std::string id, StatusUpdateHandler handler);

    // A Codex session takes the answer as a structured approval answer; any
    // other driver as the answer to its last question.
    boost::asio::awaitable<void> sendEngineResponse(std::string answer, std::string id);
    // A Gemini session answers its permission request `requestId`; any
    // other driver takes the answer as the answer to its last question.
    boost::asio::awaitable<void> sendEnginePermissionResponse(std::string answer, std::int64_t requestId,
                                                              std::string id);

    // Stops the current turn of the session, whichever map holds it.
    boost::asio::awaitable<void> interruptSession(std::string id);
    // Terminates the session, then forgets it: no agent process outlives
    // the session's entry.
    boost::asio::awaitable<void> removeEngineSession(std::string id);
    boost::asio::awaitable<void> removeClaudeSession(std::string id);

    boost::asio::awaitable<std::size_t> sessionCount();

    // Holds a place for the session `id` about to be made: true when fewer
    // than `cap` sessions are open or held, so creates sent at once cannot
    // pass the cap together. The session's insertion takes the place over;
    // `unreserve` gives back a place no session took.
    boost::asio::awaitable<bool> reserve(std::string id, std::size_t cap);
    boost::asio::awaitable<void> unreserve(std::string id);

private:
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::map<std::string, std::shared_ptr<ClaudeCodeSession>> claudeSessions;
    std::map<std::string, std::shared_ptr<AIEngine>> engineSessions;
    std::set<std::string> reserved_;
};

}  // namespace bexil::agents
