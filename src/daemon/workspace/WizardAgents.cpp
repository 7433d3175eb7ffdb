#include "daemon/workspace/WizardAgents.hpp"

#include "daemon/agents/ClaudeCodeSession.hpp"
#include "daemon/agents/ForwardingEngine.hpp"

namespace bexil::workspace {
namespace asio = boost::asio;

RegistryWizardAgents::RegistryWizardAgents(agents::AgentSessionRegistry& registry, MakeEngine make)
    : registry_(registry), make_(std::move(make)) {}

std::shared_ptr<agents::AIEngine> RegistryWizardAgents::make(AIEngineType type, std::string id, std::string folder,
                                                             std::optional<std::string> aiContext,
                                                             PermissionMode mode) {
    return make_(type, std::move(id), std::move(folder), std::move(aiContext), mode);
}

asio::awaitable<void> RegistryWizardAgents::add(std::shared_ptr<agents::AIEngine> engine) {
    std::string id = engine->id();
    if (auto claude = std::dynamic_pointer_cast<agents::ClaudeCodeSession>(engine)) {
        auto inserting = registry_.insertClaudeSession(std::move(id), std::move(claude));
        co_await std::move(inserting);
    } else {
        auto inserting = registry_.insertEngineSession(std::move(id), std::move(engine));
        co_await std::move(inserting);
    }
}

asio::awaitable<std::shared_ptr<agents::AIEngine>> RegistryWizardAgents::find(std::string id, bool claude) {
    std::shared_ptr<agents::AIEngine> found;
    if (claude) {
        auto finding = registry_.findClaudeSession(std::move(id));
        found = co_await std::move(finding);
    } else {
        auto finding = registry_.findEngineSession(std::move(id));
        found = co_await std::move(finding);
    }
    co_return found;
}

asio::awaitable<void> RegistryWizardAgents::remove(std::string id, bool claude) {
    // The registry ends the session before it forgets it.
    if (claude) {
        auto removing = registry_.removeClaudeSession(std::move(id));
        co_await std::move(removing);
    } else {
        auto removing = registry_.removeEngineSession(std::move(id));
        co_await std::move(removing);
    }
}

asio::awaitable<void> RegistryWizardAgents::setStatusHandler(std::string id, bool claude,
                                                             agents::StatusUpdateHandler handler) {
    auto finding = find(std::move(id), claude);
    std::shared_ptr<agents::AIEngine> engine = co_await std::move(finding);
    if (auto forwarding = std::dynamic_pointer_cast<agents::ForwardingEngine>(engine)) {
        auto setting = forwarding->setStatusUpdateHandler(std::move(handler));
        co_await std::move(setting);
    }
}

}  // namespace bexil::workspace
