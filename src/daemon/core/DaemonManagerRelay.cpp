// DaemonManager's side of the relay link: the callbacks through which relay
// traffic reaches the daemon, the machine identity it signs in with, and
// the greeting when the link comes up.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "daemon/core/DaemonManager.hpp"
#include "daemon/core/MachineKeyStore.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

using Weak = std::weak_ptr<DaemonManager>;

asio::awaitable<Bytes> signWith(std::weak_ptr<MachineKeyStore> weakStore, Bytes message) {
    auto store = weakStore.lock();
    if (!store) throw std::runtime_error("key store deallocated");
    co_return co_await store->sign(std::move(message));
}

asio::awaitable<void> greetRelay(std::shared_ptr<DaemonManager> daemon) {
    co_await daemon->sendGreeting(std::string(DaemonManager::kRelayClientId));
}

}  // namespace

std::optional<MachineAuthIdentity> DaemonManager::machineIdentity(const Uuid& userId) const {
    if (!machineKeyStore_ || !machineId_) return std::nullopt;
    MachineAuthIdentity identity;
    identity.machineId = uuidLower(*machineId_);
    identity.userId = uuidLower(userId);
    identity.publicKeyDER = machineKeyStore_->publicKeyDER();
    // Weakly: a rotated-away store must not live on in an old identity.
    std::weak_ptr<MachineKeyStore> weakStore = machineKeyStore_;
    identity.signer = [weakStore](Bytes message) { return signWith(weakStore, std::move(message)); };
    return identity;
}

asio::awaitable<void> DaemonManager::connectRelay() {
    auto self = shared_from_this();
    auto session = co_await backend_->currentSession();
    if (!session) co_return;

    Weak weak = self;
    auto main = runtime_.mainExecutor();
    RelayLink::Callbacks callbacks;
    // Through the transport entry, one after another in arrival order, as
    // the LAN server hands its packets over.
    callbacks.onPacketReceived = [weak, main](WSPacket packet) {
        asio::post(main, [weak, packet = std::move(packet)]() mutable {
            if (auto daemon = weak.lock()) daemon->receiveRelayPacket(std::move(packet));
        });
    };
    callbacks.onBinaryReceived = [](Bytes) {};
    // Said once the relay has answered this run's connection, not when the
    // socket is merely started: a relay that never answers is no connection.
    auto firstUp = std::make_shared<bool>(true);
    callbacks.onConnectionStateChanged = [weak, main, firstUp](bool connected, int attempts) {
        asio::post(main, [weak, firstUp, connected, attempts] {
            auto daemon = weak.lock();
            if (!daemon) return;
            if (connected && std::exchange(*firstUp, false)) daemon->log("Connected to relay for remote access");
            daemon->handleRelayConnectionState(connected, attempts);
        });
    };
    callbacks.onDisconnected = [weak, main] {
        asio::post(main, [weak] {
            if (auto daemon = weak.lock()) daemon->log("Relay disconnected");
        });
    };
    co_await relayClient_->setCallbacks(std::move(callbacks));

    auto identity = machineIdentity(session->userId);
    if (!identity) log("connectRelay: no machine identity — relay will reject");
    co_await relayClient_->connect(session->accessToken, std::move(identity));
}

void DaemonManager::handleRelayConnectionState(bool connected, int attempts) {
    if (connected) {
        log("Relay connected");
        asio::co_spawn(runtime_.mainExecutor(), greetRelay(shared_from_this()), asio::detached);
        return;
    }
    if (attempts < 1) {
        log("Relay disconnected — reconnecting automatically");
    } else {
        log("Relay disconnected — reconnecting (attempt " + std::to_string(attempts) + ")");
    }
}

}  // namespace bexil
