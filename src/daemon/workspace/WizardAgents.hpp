#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/agents/AIEngine.hpp"
#include "daemon/agents/AgentSessionRegistry.hpp"
#include "shared/protocol/AIEngineType.hpp"
#include "shared/protocol/AgentPermissionConfig.hpp"

namespace bexil::workspace {

using PermissionMode = AgentPermissionConfig::PermissionMode;

// The agent sessions the project wizard starts: made by kind, kept in the
// engine sessions' registry (Claude sessions in their own map), found and
// ended there.
class WizardAgents {
public:
    virtual ~WizardAgents() = default;

    // A driver for `type` working in `folder`, not yet started; `aiContext`
    // is Claude's system prompt.
    virtual std::shared_ptr<agents::AIEngine> make(AIEngineType type, std::string id, std::string folder,
                                                   std::optional<std::string> aiContext, PermissionMode mode) = 0;
    virtual boost::asio::awaitable<void> add(std::shared_ptr<agents::AIEngine> engine) = 0;
    virtual boost::asio::awaitable<std::shared_ptr<agents::AIEngine>> find(std::string id, bool claude) = 0;
    // Terminates the session and forgets it.
    virtual boost::asio::awaitable<void> remove(std::string id, bool claude) = 0;
    virtual boost::asio::awaitable<void> setStatusHandler(std::string id, bool claude,
                                                          agents::StatusUpdateHandler handler) = 0;
};

// Keeps the sessions where the phone's engine packets find every session
// it was told of; the drivers come from `make`.
class RegistryWizardAgents final : public WizardAgents {
public:
    using MakeEngine =
        std::function<std::shared_ptr<agents::AIEngine>(AIEngineType type, std::string id, std::string folder,
                                                        std::optional<std::string> aiContext, PermissionMode mode)>;

    RegistryWizardAgents(agents::AgentSessionRegistry& registry, MakeEngine make);

    std::shared_ptr<agents::AIEngine> make(AIEngineType type, std::string id, std::string folder,
                                           std::optional<std::string> aiContext, PermissionMode mode) override;
    boost::asio::awaitable<void> add(std::shared_ptr<agents::AIEngine> engine) override;
    boost::asio::awaitable<std::shared_ptr<agents::AIEngine>> find(std::string id, bool claude) override;
    boost::asio::awaitable<void> remove(std::string id, bool claude) override;
    boost::asio::awaitable<void> setStatusHandler(std::string id, bool claude,
                                                  agents::StatusUpdateHandler handler) override;

private:
    agents::AgentSessionRegistry& registry_;
    MakeEngine make_;
};

}  // namespace bexil::workspace
