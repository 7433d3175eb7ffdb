#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/core/AgentServices.hpp"
#include "daemon/core/BackendAccess.hpp"
#include "daemon/core/ChildRunner.hpp"
#include "daemon/core/DaemonContext.hpp"
#include "daemon/core/RelayLink.hpp"
#include "daemon/core/TokenChecks.hpp"
#include "daemon/core/families/Family.hpp"
#include "daemon/core/families/PermissionMonitor.hpp"
#include "daemon/core/families/PushNotificationService.hpp"
#include "daemon/core/families/SudoPasswordManager.hpp"
#include "daemon/core/families/SystemDialogDetector.hpp"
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

// How the composition makes one handler family once the daemon exists,
// with the context it answers through, which lives as long as the family.
// `name` is the family's owner name in the route table.
struct FamilyFactory {
    using Make = std::function<std::unique_ptr<Family>(DaemonContext&)>;

    std::string name;
    Make make;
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
    // The pace of the backend checks of sign-in tokens, on both roads.
    TokenCheckLimits tokenChecks;

    std::shared_ptr<SudoPasswordManager> sudoPasswordManager;
    std::shared_ptr<SystemDialogDetector> systemDialogDetector;
    std::shared_ptr<PermissionMonitor> permissionMonitor;
    std::shared_ptr<PushNotificationService> pushNotifications;
    // Agent task rows (none: the families that update them have none).
    std::shared_ptr<AgentTaskService> agentTaskService;
    // The signed-in user's profile (none: start reports no profile).
    std::shared_ptr<ProfileService> profileService;

    // The packet handler families, made in this order once the daemon
    // exists; their routes join the table, and start and stop run their
    // hooks, in the same order.
    std::vector<FamilyFactory> families;
};

}  // namespace bexil
