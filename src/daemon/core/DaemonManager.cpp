#include "daemon/core/DaemonManager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "daemon/core/TokenChecks.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

template <class T>
std::shared_ptr<T> required(std::shared_ptr<T> given, const char* name) {
    if (!given) throw MissingDaemonServiceError(name);
    return given;
}

// The phone behind the relay has proven itself: it hears what this computer has.
asio::awaitable<void> greetRelay(std::weak_ptr<DaemonManager> weak, DaemonManager* daemon) {
    auto hold = weak.lock();
    if (!hold) co_return;
    co_await daemon->connections().sendGreeting(std::string(kRelayClientId));
}

PresenceServices presenceServices(DaemonServices& services) {
    PresenceServices taken;
    taken.backend = required(services.backend, "backend");
    taken.relay = required(services.relayClient, "relayClient");
    taken.probes = required(std::move(services.systemProbes), "systemProbes");
    taken.power = required(std::move(services.powerAssertions), "powerAssertions");
    taken.sleepWake = required(std::move(services.sleepWakeNotifier), "sleepWakeNotifier");
    taken.keychain = required(std::move(services.keychain), "keychain");
    return taken;
}

ConnectionServices connectionServices(DaemonServices& services) {
    ConnectionServices taken;
    taken.backend = required(services.backend, "backend");
    taken.relay = required(services.relayClient, "relayClient");
    taken.agents = required(services.agents, "agents");
    taken.certificates = services.certificates;
    taken.portReclaimer = std::move(services.portReclaimer);
    taken.lanPort = services.lanPort;
    taken.tokenChecks = services.tokenChecks;
    return taken;
}

}  // namespace

std::shared_ptr<DaemonManager> DaemonManager::create(Runtime& runtime, DaemonServices services) {
    // The parts share one backend seam that notes the daemon's own sessions.
    services.backend = OwnSessionsBackend::wrap(std::move(services.backend));
    auto daemon = std::make_shared<DaemonManager>(PrivateTag{}, runtime, services);
    // The families are made once the daemon is shared, so each can hold it
    // weakly from its construction on.
    daemon->makeFamilies(services);
    return daemon;
}

// The parts are built in the order of their declaration; each takes what it
// needs out of `services`, the daemon the rest.
DaemonManager::DaemonManager(PrivateTag, Runtime& runtime, DaemonServices& services)
    : runtime_(runtime),
      agents_(required(services.agents, "agents")),
      children_(std::move(services.children)),
      backend_(required(services.backend, "backend")),
      relay_(required(services.relayClient, "relayClient")),
      certificates_(services.certificates),
      profileService_(std::move(services.profileService)),
      agentTaskService_(std::move(services.agentTaskService)),
      homeFolder_(std::move(services.homeFolder)),
      sudo_(required(std::move(services.sudoPasswordManager), "sudoPasswordManager")),
      state_(runtime.clock()),
      channels_(*this, services.certificates, services.keychain),
      router_(runtime, *this, channels_, required(services.relayClient, "relayClient")),
      presence_(runtime, *this, state_, presenceServices(services)),
      connections_(runtime, *this, state_, router_, channels_, presence_, connectionServices(services)),
      systemEvents_(*this, required(std::move(services.systemDialogDetector), "systemDialogDetector"),
                    required(std::move(services.permissionMonitor), "permissionMonitor"),
                    required(std::move(services.pushNotifications), "pushNotifications")),
      channelRequests_(*this, channels_, presence_, relay_, sudo_) {
    if (homeFolder_.empty()) throw MissingDaemonServiceError("homeFolder");
    SecureChannels::RelayProof proof;
    proof.check = [this](std::string token) { return connections_.validateRelayProof(std::move(token)); };
    proof.proven = [this] {
        asio::co_spawn(runtime_.mainExecutor(), greetRelay(weak_from_this(), this), asio::detached);
    };
    proof.release = [this](WSPacket packet) { router_.receiveOpened(std::move(packet), std::string(kRelayClientId)); };
    proof.refused = [this](WSPacket notice) { relay_->send(notice); };
    channels_.setRelayProof(std::move(proof));
}

void DaemonManager::makeFamilies(const DaemonServices& services) {
    DaemonContext& context = *this;
    // Every name first: the route table keeps views of them.
    for (const auto& factory : services.families) familyNames_.push_back(factory.name);
    for (const auto& factory : services.families) {
        std::unique_ptr<Family> family;
        if (factory.make) family = factory.make(context);
        if (!family) throw MissingDaemonServiceError("family " + factory.name);
        families_.push_back(std::move(family));
    }
    connections_.setLastPhoneGone([this] { return lastPhoneGone(); });
    auto& routes = router_.routes();
    for (std::size_t i = 0; i < families_.size(); ++i) routes.add(familyNames_[i], families_[i]->routes());
    routes.add("systemEvents", systemEvents_.routes());
    routes.add("channels", channelRequests_.routes());
    routes.add("daemon", ownRoutes());
}

asio::awaitable<void> DaemonManager::lastPhoneGone() {
    for (auto& family : families_) co_await family->onLastPhoneGone();
}

// Releases what the daemon owns and nothing else: servers and timers are
// stopped by stop(), never here.
DaemonManager::~DaemonManager() = default;

void DaemonManager::post(std::function<void()> fn) {
    asio::post(runtime_.mainExecutor(), [weak = weak_from_this(), fn = std::move(fn)] {
        if (auto self = weak.lock()) fn();
    });
}

void DaemonManager::postLog(std::string message) {
    post([this, message = std::move(message)] { state_.log(message); });
}

std::string DaemonManager::expandTilde(std::string_view path) const {
    if (path.empty() || path.front() != '~') return std::string(path);
    if (path.size() > 1 && path[1] != '/') return std::string(path);
    return homeFolder_.string() + std::string(path.substr(1));
}

// ---- Wiring done by start ----

namespace {

asio::awaitable<void> sendToLastActiveOnMain(std::shared_ptr<DaemonManager> daemon, WSPacket packet) {
    daemon->sendToLastActiveClient(packet);
    co_return;
}

// The broker calls from its own actor; sends happen on the main actor.
asio::awaitable<void> sendToLastActive(std::weak_ptr<DaemonManager> weak, WSPacket packet) {
    auto self = weak.lock();
    if (!self) co_return;
    auto main = self->runtime().mainExecutor();
    auto op = runOn(main, sendToLastActiveOnMain(std::move(self), std::move(packet)));
    co_await std::move(op);
}

}  // namespace

asio::awaitable<void> DaemonManager::installSudoPrompts() {
    std::weak_ptr<DaemonManager> weak = weak_from_this();
    auto sudo = sudo_;
    // Named first: g++ 12 destroys a lambda temporary inside a co_await
    // expression twice.
    SudoPasswordManager::SendPacket sendPacket = [weak](WSPacket packet) {
        return sendToLastActive(weak, std::move(packet));
    };
    co_await sudo->setSendPacket(std::move(sendPacket));
}

}  // namespace bexil
