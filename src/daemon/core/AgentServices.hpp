#pragma once

#include <filesystem>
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
    // Synchronous: the daemon calls it on the main actor during start.
    virtual std::vector<std::string> detectAll() = 0;

    // Whether the OpenClaw gateway program is installed; asked on the
    // service's own actor.
    virtual boost::asio::awaitable<bool> isOpenClawInstalled() = 0;

    // Looks the id up among the registry's agent sessions and, when found,
    // stops the agent's current turn. Claude sessions of "claude:create" are
    // not among them.
    virtual boost::asio::awaitable<void> interruptEngineSession(std::string sessionId) = 0;
};

// No agents found and no sessions to interrupt; OpenClaw is looked for at
// its install locations.
class BasicAgentServices final : public AgentServices {
public:
    explicit BasicAgentServices(std::filesystem::path homeFolder) : home_(std::move(homeFolder)) {}

    std::vector<std::string> detectAll() override { return {}; }
    boost::asio::awaitable<bool> isOpenClawInstalled() override;
    boost::asio::awaitable<void> interruptEngineSession(std::string) override { co_return; }

    // The install locations, tested in this order.
    std::vector<std::filesystem::path> openClawCandidates() const;

private:
    std::filesystem::path home_;
};

}  // namespace bexil
