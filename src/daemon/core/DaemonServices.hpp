#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "daemon/core/AgentServices.hpp"
#include "daemon/core/BackendAccess.hpp"
#include "daemon/core/RelayLink.hpp"
#include "daemon/mobile/MobileHandlers.hpp"
#include "daemon/orchestration/AgentHandlers.hpp"
#include "daemon/orchestration/PushNotificationService.hpp"
#include "daemon/orchestration/SessionFileWatcher.hpp"
#include "daemon/stream/RemoteInputService.hpp"
#include "daemon/stream/StreamHandlers.hpp"
#include "daemon/stream/SystemDialogDetector.hpp"
#include "daemon/terminal/PortMonitorService.hpp"
#include "daemon/terminal/SudoPasswordManager.hpp"
#include "daemon/terminal/TerminalHandlers.hpp"
#include "daemon/terminal/TerminalSessionManager.hpp"
#include "daemon/ui/PermissionMonitor.hpp"
#include "daemon/workspace/WorkspaceHandlers.hpp"
#include "platform/Keychain.hpp"
#include "platform/PowerAssertions.hpp"
#include "platform/SleepWakeNotifier.hpp"
#include "platform/SystemProbes.hpp"

namespace bexil {

class AgentTaskService;
class DaemonManager;
class PortReclaimer;
class ProfileService;
class TLSCertificateManager;
namespace stream {
class ScreenCaptureService;
}

// Everything the daemon object works with, made by the composition root
// (makeDaemon) and handed to its constructor. Tests hand in doubles.
struct DaemonServices {
    std::shared_ptr<BackendAccess> backend;
    std::shared_ptr<RelayLink> relayClient;
    std::shared_ptr<AgentServices> agents;

    // What registration reports of the machine, the assertions that keep it
    // awake, the sleep and wake notices, and where the machine key lives.
    std::shared_ptr<SystemProbes> systemProbes;
    std::shared_ptr<PowerAssertions> powerAssertions;
    std::shared_ptr<SleepWakeNotifier> sleepWakeNotifier;
    std::shared_ptr<Keychain> keychain;

    // The user's home folder, for "~" in paths from the phone.
    std::filesystem::path homeFolder;

    // The LAN server's TLS identity and the port it listens on.
    std::shared_ptr<TLSCertificateManager> certificates;
    std::shared_ptr<PortReclaimer> portReclaimer;
    std::uint16_t lanPort = 8642;

    std::shared_ptr<terminal::TerminalSessionManager> terminalManager;
    std::shared_ptr<terminal::SudoPasswordManager> sudoPasswordManager;
    std::shared_ptr<stream::ScreenCaptureService> screenCapture;
    std::shared_ptr<stream::RemoteInputService> remoteInput;
    std::shared_ptr<stream::SystemDialogDetector> systemDialogDetector;
    std::shared_ptr<PermissionMonitor> permissionMonitor;
    std::shared_ptr<orchestration::PushNotificationService> pushNotifications;
    std::shared_ptr<orchestration::SessionFileWatcher> sessionFileWatcher;
    std::shared_ptr<AgentTaskService> agentTaskService;
    std::shared_ptr<ProfileService> profileService;

    // The packet handler families, made with the daemon they answer through
    // (the daemon owns them, so the reference stays valid).
    std::function<std::unique_ptr<workspace::WorkspaceHandlers>(DaemonManager&)> makeWorkspaceHandlers;
    std::function<std::unique_ptr<stream::StreamHandlers>(DaemonManager&)> makeStreamHandlers;
    std::function<std::unique_ptr<terminal::TerminalHandlers>(DaemonManager&)> makeTerminalHandlers;
    std::function<std::unique_ptr<orchestration::AgentHandlers>(DaemonManager&)> makeAgentHandlers;
    std::function<std::unique_ptr<mobile::MobileHandlers>(DaemonManager&)> makeMobileHandlers;

    // The per-run dev-server service, made by each start.
    std::function<std::shared_ptr<terminal::PortMonitorService>(terminal::PortMonitorService::Callbacks)>
        makePortMonitor;
};

}  // namespace bexil
