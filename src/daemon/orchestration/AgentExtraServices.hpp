#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "daemon/core/families/PushNotificationService.hpp"
#include "daemon/orchestration/UltraContextSync.hpp"
#include "platform/HostEnvironment.hpp"
#include "platform/HttpClient.hpp"
#include "platform/ProcessLauncher.hpp"
#include "shared/protocol/AgentPermissionConfig.hpp"

namespace bexil {
class ProfileService;
}
namespace bexil::agents {
class AgentSessionRegistry;
class ClaudeCodeSession;
class OpenClawService;
}  // namespace bexil::agents

namespace bexil::orchestration {

// What the Claude family, the gateway, the MCP and slash-command requests
// and the context sync work with, made by the composition root.
struct AgentExtraServices {
    using MakeClaudeSession = std::function<std::shared_ptr<agents::ClaudeCodeSession>(
        std::string id, std::string path, std::optional<std::string> aiContext, PermissionMode mode)>;

    // The daemon's one registry of agent sessions, whichever packet made
    // them: "engine:interrupt" and "engine:close" find a session of
    // "claude:create" there, and the cap counts them all.
    std::shared_ptr<agents::AgentSessionRegistry> registry;
    MakeClaudeSession makeClaudeSession;
    std::shared_ptr<PushNotificationService> pushNotifications;
    // The signed-in user's profile (none: nobody's, so Claude runs
    // dangerous unless the request says otherwise).
    std::shared_ptr<ProfileService> profileService;

    // The daemon's one gateway client and the strand it runs on.
    std::shared_ptr<agents::OpenClawService> openClaw;
    boost::asio::any_io_executor openClawStrand;

    // The loopback HTTP client of the MCP probe, the launcher of its
    // program lookup and the daemon's own environment and home folder.
    std::shared_ptr<HttpClient> loopbackHttp;
    std::shared_ptr<ProcessLauncher> launcher;
    HostEnvironment host;

    // The context store mirror of the phone's agent sessions (none: no
    // sync).
    std::shared_ptr<UltraContextSync> contextSync;
};

}  // namespace bexil::orchestration
