#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "daemon/core/AgentServices.hpp"
#include "daemon/core/BackendAccess.hpp"
#include "daemon/core/ChildRunner.hpp"
#include "daemon/core/DaemonContext.hpp"
#include "daemon/core/RelayLink.hpp"
#include "daemon/core/books/AgentSessionBook.hpp"
#include "daemon/core/books/DevServerBook.hpp"
#include "daemon/core/books/MobileBook.hpp"
#include "daemon/core/books/StreamBook.hpp"
#include "daemon/core/families/AgentHandlers.hpp"
#include "daemon/core/families/MobileHandlers.hpp"
#include "daemon/core/families/PermissionMonitor.hpp"
#include "daemon/core/families/PushNotificationService.hpp"
#include "daemon/core/families/StreamHandlers.hpp"
#include "daemon/core/families/SudoPasswordManager.hpp"
#include "daemon/core/families/SystemDialogDetector.hpp"
#include "daemon/core/families/TerminalHandlers.hpp"
#include "daemon/core/families/WorkspaceHandlers.hpp"
#include "platform/Keychain.hpp"
#include "platform/PowerAssertions.hpp"
#include "platform/SleepWakeNotifier.hpp"
#include "platform/SystemProbes.hpp"

namespace bexil {

class AgentTaskService;
class PortReclaimer;
class ProfileService;
class TLSCertificateManager;

// A daemon built without one of the services it requires.
class MissingDaemonServiceError : public std::invalid_argument {
public:
    explicit MissingDaemonServiceError(const std::string& service)
        : std::invalid_argument("DaemonManager needs " + service) {}
};

// Everything the daemon object works with, made by the program's
// composition root and handed to its constructor; tests hand in doubles.
// Every service is required unless its comment says what its absence means.
struct DaemonServices {
    std::shared_ptr<BackendAccess> backend;
    std::shared_ptr<RelayLink> relayClient;
    std::shared_ptr<AgentServices> agents;
    // What every child of the daemon is started through (none: nothing is
    // left for the quit to end).
    std::shared_ptr<ChildRunner> children;

    // What registration reports of the machine, the assertions that keep it
    // awake, the sleep and wake notices, and where the machine key lives.
    std::shared_ptr<SystemProbes> systemProbes;
    std::shared_ptr<PowerAssertions> powerAssertions;
    std::shared_ptr<SleepWakeNotifier> sleepWakeNotifier;
    std::shared_ptr<Keychain> keychain;

    // The user's home folder, for "~" in paths from the phone.
    std::filesystem::path homeFolder;

    // The LAN server's TLS identity (none: the server has none and does not
    // start), what frees its port from an earlier instance (none: the port
    // is taken as it is) and the port it listens on.
    std::shared_ptr<TLSCertificateManager> certificates;
    std::shared_ptr<PortReclaimer> portReclaimer;
    std::uint16_t lanPort = 8642;

    std::shared_ptr<terminal::SudoPasswordManager> sudoPasswordManager;
    std::shared_ptr<stream::SystemDialogDetector> systemDialogDetector;
    std::shared_ptr<PermissionMonitor> permissionMonitor;
    std::shared_ptr<orchestration::PushNotificationService> pushNotifications;
    // Agent task rows (none: the families that update them have none).
    std::shared_ptr<AgentTaskService> agentTaskService;
    // The signed-in user's profile (none: start reports no profile).
    std::shared_ptr<ProfileService> profileService;

    // The packet handler families, made once the daemon exists, with the
    // context they answer through and the book they share; both live as
    // long as the family.
    std::function<std::unique_ptr<workspace::WorkspaceHandlers>(DaemonContext&, AgentSessionBook&)>
        makeWorkspaceHandlers;
    std::function<std::unique_ptr<stream::StreamHandlers>(DaemonContext&, StreamBook&)> makeStreamHandlers;
    std::function<std::unique_ptr<terminal::TerminalHandlers>(DaemonContext&, DevServerBook&)> makeTerminalHandlers;
    std::function<std::unique_ptr<orchestration::AgentHandlers>(DaemonContext&, AgentSessionBook&)> makeAgentHandlers;
    std::function<std::unique_ptr<mobile::MobileHandlers>(DaemonContext&, MobileBook&)> makeMobileHandlers;
};

}  // namespace bexil
