#include "daemon/core/MakeDaemon.hpp"

#include <mutex>

#include "daemon/agents/AgentSessionServices.hpp"
#include "daemon/core/RelayClient.hpp"
#include "daemon/core/RelayClientLink.hpp"
#include "daemon/core/TLSCertificateManager.hpp"
#include "platform/PortReclaimer.hpp"
#include "platform/linux/FileKeychain.hpp"
#include "platform/linux/LinuxSystemProbes.hpp"
#include "platform/linux/LogindPowerAssertions.hpp"
#include "platform/linux/LogindSleepWakeNotifier.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

// The keychain folder is made on first use, not when the daemon is built.
class LazyFileKeychain final : public Keychain {
public:
    explicit LazyFileKeychain(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::optional<Bytes> read(std::string_view service, std::string_view account) override {
        return keychain().read(service, account);
    }
    void store(std::string_view service, std::string_view account, ByteView data) override {
        keychain().store(service, account, data);
    }
    bool remove(std::string_view service, std::string_view account) override {
        return keychain().remove(service, account);
    }

private:
    Keychain& keychain() {
        std::lock_guard lock(mutex_);
        if (!keychain_) keychain_ = std::make_unique<FileKeychain>(folder_);
        return *keychain_;
    }

    std::filesystem::path folder_;
    std::mutex mutex_;
    std::unique_ptr<FileKeychain> keychain_;
};

// The bus listener starts when the daemon first observes, not when it is built.
class LazySleepWakeNotifier final : public SleepWakeNotifier {
public:
    bool isAvailable() const override { return notifier().isAvailable(); }
    std::unique_ptr<SleepWakeObservation> addObserver(SleepWakeEvent event, asio::any_io_executor executor,
                                                      std::function<void()> callback) override {
        return notifier().addObserver(event, std::move(executor), std::move(callback));
    }

private:
    LogindSleepWakeNotifier& notifier() const {
        std::call_once(once_, [this] { notifier_ = std::make_unique<LogindSleepWakeNotifier>(); });
        return *notifier_;
    }

    mutable std::once_flag once_;
    mutable std::unique_ptr<LogindSleepWakeNotifier> notifier_;
};

asio::awaitable<std::optional<std::string>> refreshedToken(std::shared_ptr<BackendAccess> backend) {
    try {
        co_return co_await backend->refreshSession();
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

std::shared_ptr<AgentServices> makeAgentServices(Runtime& runtime, const std::filesystem::path& homeFolder) {
    agents::AgentSessionServices::Dependencies dependencies;
    dependencies.host = HostEnvironment::current();
    dependencies.host.homeDirectory = homeFolder.string();
    dependencies.launcher = std::make_shared<PosixProcessLauncher>();
    dependencies.clock = &runtime.clock();
    dependencies.detectorLog = makeSystemLog("AgentDetector");
    dependencies.blockingExecutor = runtime.blockingExecutor();
    dependencies.actorExecutor = runtime.actorContext().get_executor();
    return std::make_shared<agents::AgentSessionServices>(std::move(dependencies));
}

}  // namespace

std::shared_ptr<DaemonManager> makeDaemon(Runtime& runtime, const DaemonEnvironment& environment,
                                          DaemonServices services) {
    if (services.homeFolder.empty()) services.homeFolder = environment.homeFolder;
    if (!services.backend) services.backend = std::make_shared<SignedOutBackend>();
    if (!services.certificates)
        services.certificates = std::make_shared<TLSCertificateManager>(
            TLSCertificateManager::defaultTlsDirectory(environment.applicationSupport), environment.computerName);
    if (!services.portReclaimer) services.portReclaimer = makeSystemPortReclaimer();
    if (!services.agents) services.agents = makeAgentServices(runtime, services.homeFolder);
    if (!services.systemProbes) services.systemProbes = std::make_shared<LinuxSystemProbes>();
    if (!services.powerAssertions) services.powerAssertions = std::make_shared<LogindPowerAssertions>();
    if (!services.sleepWakeNotifier) services.sleepWakeNotifier = std::make_shared<LazySleepWakeNotifier>();
    if (!services.keychain)
        services.keychain = std::make_shared<LazyFileKeychain>(environment.applicationSupport / "Bexil" / "keychain");
    if (!services.relayClient && !environment.relayURL.empty()) {
        RelayClient::Options options;
        options.relayURL = environment.relayURL;
        options.refreshSession = [backend = services.backend] { return refreshedToken(backend); };
        services.relayClient = std::make_shared<RelayClientLink>(
            RelayClient::create(runtime.actorContext().get_executor(), runtime.clock(), std::move(options)));
    }
    // The remaining services fall back to the daemon's own defaults:
    // subsystems that serve nothing yet.
    return DaemonManager::create(runtime, std::move(services));
}

}  // namespace bexil
