#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "daemon/core/DaemonManager.hpp"
#include "platform/DesktopShell.hpp"
#include "platform/PermissionProbe.hpp"
#include "shared/account/BackendClient.hpp"
#include "shared/protocol/BexilConfig.hpp"

namespace bexil {

class BackendClient;
class HttpClient;

// The program's backend and HTTP clients, for the context store (none:
// nothing is synced).
struct ContextStoreClients {
    BackendClient* backend = nullptr;
    HttpClient* http = nullptr;
};

// Where the daemon lives on this machine.
struct DaemonEnvironment {
    std::filesystem::path homeFolder;
    // $XDG_DATA_HOME, the folder that holds "Bexil/".
    std::filesystem::path applicationSupport;
    // The user-visible name of the computer, for the TLS certificate.
    std::string computerName;
    // The relay endpoint (the build configuration's relay URL); empty: no
    // relay link.
    std::string relayURL;
    // The LAN server's port; 0 takes a free one.
    std::uint16_t lanPort = BexilConfig::lanPort();
    // The IPv4 address phones reach this machine at, in place of the one
    // the machine reports.
    std::optional<std::string> lanAddress;
};

// The program's one composition root: every service of the daemon, its
// platform implementations and its handler families are chosen here, for
// the headless program and the windowed one alike.
class DaemonComposition {
public:
    // What the program holds already and shares with the daemon.
    struct Shared {
        // The backend session (none: signed out); the relay client renews
        // its token through it.
        std::shared_ptr<BackendAccess> backend;
        // None: the keychain in the data folder.
        std::shared_ptr<Keychain> keychain;
        std::shared_ptr<ProfileService> profileService;
        std::shared_ptr<AgentTaskService> agentTaskService;
        ContextStoreClients contextStore;
        // The signed-in backend client pushes go through (none: no pushes).
        std::shared_ptr<BackendClient> backendClient;
        // The permission probes the monitor reads (none: the user's own).
        std::shared_ptr<PermissionProbe> permissionProbe;
        // What opens addresses in the user's browser (none: the platform's).
        std::shared_ptr<DesktopShell> desktopShell;
    };

    DaemonComposition() = delete;

    // The services, for a caller that adjusts some before building.
    static DaemonServices services(Runtime& runtime, const DaemonEnvironment& environment, Shared shared = {});
    // The daemon, wired; it starts nothing until started.
    static std::shared_ptr<DaemonManager> makeDaemon(Runtime& runtime, const DaemonEnvironment& environment,
                                                     Shared shared = {});
};

}  // namespace bexil
