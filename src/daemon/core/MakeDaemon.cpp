#include "daemon/core/MakeDaemon.hpp"

#include "daemon/core/TLSCertificateManager.hpp"
#include "platform/PortReclaimer.hpp"

namespace bexil {

std::shared_ptr<DaemonManager> makeDaemon(Runtime& runtime, const DaemonEnvironment& environment,
                                          DaemonServices services) {
    if (services.homeFolder.empty()) services.homeFolder = environment.homeFolder;
    if (!services.certificates)
        services.certificates = std::make_shared<TLSCertificateManager>(
            TLSCertificateManager::defaultTlsDirectory(environment.applicationSupport), environment.computerName);
    if (!services.portReclaimer) services.portReclaimer = makeSystemPortReclaimer();
    if (!services.agents) services.agents = std::make_shared<BasicAgentServices>(services.homeFolder);
    // The remaining services fall back to the daemon's own defaults: signed
    // out, no relay link, and subsystems that serve nothing yet.
    return DaemonManager::create(runtime, std::move(services));
}

}  // namespace bexil
