#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace bexil {

// What the daemon core needs of the agent-sessions subsystem: detection of
// the installed agent CLIs, whether OpenClaw is installed, and interrupting
// an agent session held in the session registry.
class AgentServices {
public:
    virtual ~AgentServices() = default;

    // Raw values of the engines whose program is found, in catalogue order.
    // Detection probes for seconds: it runs on the blocking pool, and the
    // caller resumes on its own executor when it is done.
    virtual boost::asio::awaitable<std::vector<std::string>> detectAll() = 0;

    // Whether the OpenClaw gateway program is installed; asked on the
    // service's own actor.
    virtual boost::asio::awaitable<bool> isOpenClawInstalled() = 0;

    // Looks the id up among the registry's agent sessions, whichever packet
    // made them, and, when found, stops the agent's current turn.
    virtual boost::asio::awaitable<void> interruptEngineSession(std::string sessionId) = 0;
};

// No agent installed, no OpenClaw, no sessions: the daemon's own default
// when it is given none.
class NoAgentServices final : public AgentServices {
public:
    boost::asio::awaitable<std::vector<std::string>> detectAll() override { co_return std::vector<std::string>{}; }
    boost::asio::awaitable<bool> isOpenClawInstalled() override { co_return false; }
    boost::asio::awaitable<void> interruptEngineSession(std::string) override { co_return; }
};

}  // namespace bexil
