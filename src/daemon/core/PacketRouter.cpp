#include "daemon/core/PacketRouter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "daemon/core/WebSocketServer.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

// What the relay may deliver unsealed: its own traffic and the handshake.
// The phone sends everything else inside an envelope.
bool mayArrivePlainFromRelay(WSAction action) {
    switch (action) {
    case WSAction::e2eKeyExchange:
    case WSAction::e2eEncrypted:
    case WSAction::ping:
    case WSAction::pong:
    case WSAction::relayMachineOnline:
    case WSAction::relayMachineOffline:
    case WSAction::relayStreamFrame:
    case WSAction::relayNoClients: return true;
    default: return false;
    }
}

}  // namespace

PacketRouter::PacketRouter(Runtime& runtime, DaemonContext& daemon, SecureChannels& channels, StreamBook& streamBook,
                           std::shared_ptr<RelayLink> relay)
    : runtime_(runtime), daemon_(daemon), channels_(channels), streamBook_(streamBook), relay_(std::move(relay)) {}

PacketRouter::~PacketRouter() = default;

// ---- Arrival ----

void PacketRouter::receivePacket(WSPacket packet, std::string clientId) {
    // Opened on arrival with the key of that moment, so an envelope never
    // waits behind a slow handler only to find the key replaced.
    auto opened = open(std::move(packet), clientId);
    if (!opened) return;
    enqueue(std::move(opened->packet), std::move(clientId), opened->sealed);
}

void PacketRouter::receiveOpened(WSPacket packet, std::string clientId) {
    enqueue(std::move(packet), std::move(clientId), true);
}

void PacketRouter::receiveRelayPacket(WSPacket packet) {
    // A plain "ping" is free, as the LAN server answers it outside the window.
    if (packet.action() != WSAction::ping && !relayWindow_.admit(runtime_.clock().now())) return;
    receivePacket(std::move(packet), std::string(kRelayClientId));
}

std::optional<SecureChannels::Opened> PacketRouter::open(WSPacket packet, const std::string& clientId) {
    auto opened = channels_.open(std::move(packet), clientId);
    // An envelope that does not open was a packet of that client all the same.
    if (!opened) noteActivity(clientId);
    return opened;
}

std::shared_ptr<DaemonContext> PacketRouter::holdDaemon() {
    if (auto held = weakDaemon_.lock()) return held;
    weakDaemon_ = daemon_.weakContext();
    return weakDaemon_.lock();
}

void PacketRouter::noteActivity(const std::string& clientId) {
    lastActiveClientId_ = clientId;
    streamBook_.lastClientActivity = runtime_.clock().now();
}

void PacketRouter::enqueue(WSPacket packet, std::string clientId, bool sealed) {
    auto& lane = lanes_[clientId];
    if (lane.running && routes_.skipsQueue(packet.action())) {
        asio::co_spawn(
            runtime_.mainExecutor(),
            [](std::shared_ptr<DaemonContext> hold, PacketRouter* self, WSPacket p, std::string id,
               bool s) -> asio::awaitable<void> {
                co_await self->dispatch(std::move(p), std::move(id), s);
                hold.reset();
            }(holdDaemon(), this, std::move(packet), std::move(clientId), sealed),
            asio::detached);
        return;
    }
    lane.queue.push_back({std::move(packet), sealed});
    if (lane.running) return;
    lane.running = true;
    asio::co_spawn(runtime_.mainExecutor(), drainLane(std::move(clientId)), asio::detached);
}

asio::awaitable<void> PacketRouter::drainLane(std::string clientId) {
    auto hold = holdDaemon();
    for (;;) {
        auto it = lanes_.find(clientId);
        if (it == lanes_.end()) co_return;
        if (it->second.queue.empty()) {
            lanes_.erase(it);
            co_return;
        }
        auto next = std::move(it->second.queue.front());
        it->second.queue.pop_front();
        co_await dispatch(std::move(next.packet), clientId, next.sealed);
    }
}

// ---- Dispatch ----

asio::awaitable<void> PacketRouter::handlePacket(WSPacket packet, std::string clientId) {
    auto hold = holdDaemon();
    auto opened = open(std::move(packet), clientId);
    if (!opened) co_return;
    co_await dispatch(std::move(opened->packet), std::move(clientId), opened->sealed);
}

asio::awaitable<void> PacketRouter::dispatch(WSPacket packet, std::string clientId, bool sealed) {
    if (clientId == kRelayClientId && !sealed && !mayArrivePlainFromRelay(packet.action())) {
        daemon_.log("Dropped plain packet from relay: " + std::string(rawValue(packet.action())));
        co_return;
    }

    noteActivity(clientId);

    const auto& route = routes_[packet.action()];
    try {
        switch (route.reply) {
        case RouteReply::awaited: co_await route.awaited(clientId, packet); break;
        case RouteReply::whenDone: answerWhenDone(route.awaited(clientId, packet), packet.action()); break;
        case RouteReply::immediate: route.immediate(clientId, packet); break;
        case RouteReply::ignored: break;
        case RouteReply::unknown: sendUnknownAction(packet, clientId); break;
        }
    } catch (const std::exception&) {
        logHandlerFailure(packet.action());
    }
}

void PacketRouter::logHandlerFailure(WSAction action) {
    // A handler's failure ends that request only; the daemon goes on.
    daemon_.log("handlePacket: " + std::string(rawValue(action)) + " failed");
}

void PacketRouter::answerWhenDone(asio::awaitable<void> work, WSAction action) {
    asio::co_spawn(runtime_.mainExecutor(), std::move(work),
                   [weak = weakDaemon_, this, action](std::exception_ptr failure) {
                       if (!failure) return;
                       if (auto daemon = weak.lock()) logHandlerFailure(action);
                   });
}

void PacketRouter::sendUnknownAction(const WSPacket& packet, const std::string& clientId) {
    send(WSPacket(WSAction::error,
                  WSPacket::Payload{{"message", "Unknown action: " + std::string(rawValue(packet.action()))}}),
         clientId);
}

// ---- Out ----

void PacketRouter::send(const WSPacket& packet, const std::string& clientId) {
    if (clientId == kRelayClientId) {
        sendToRelay(packet);
        return;
    }
    // LAN replies go plain over TLS; the LAN key serves only phone-to-Mac.
    if (lanServer_) lanServer_->send(packet, clientId);
}

void PacketRouter::sendToRelay(const WSPacket& packet, SendReceipt receipt) {
    if (auto text = channels_.sealForRelay(packet)) relay_->sendPacedText(std::move(*text), std::move(receipt));
}

void PacketRouter::broadcast(const WSPacket& packet) {
    if (lanServer_) lanServer_->broadcast(packet);
    sendToRelay(packet);
}

void PacketRouter::sendToLastActiveClient(const WSPacket& packet) {
    // A copy: sending may change who spoke last.
    auto clientId = lastActiveClientId_;
    send(packet, clientId);
}

void PacketRouter::sendPacedToLastActiveClient(const WSPacket& packet, SendReceipt receipt) {
    auto clientId = lastActiveClientId_;
    if (clientId == kRelayClientId) {
        sendToRelay(packet, std::move(receipt));
        return;
    }
    if (lanServer_) lanServer_->send(packet, clientId, std::move(receipt));
}

void PacketRouter::broadcastBinary(Bytes frame, std::function<void(bool sent)> done) {
    if (!lanServer_) {
        if (done) done(true);
        return;
    }
    lanServer_->broadcastBinary(std::move(frame), std::move(done));
}

void PacketRouter::sendFrameToRelay(ByteView tag, Bytes body, std::function<void(bool sent)> done) {
    auto message = channels_.sealFrameForRelay(tag, body);
    if (!message) {
        if (done) done(false);
        return;
    }
    relay_->sendBinary(std::move(*message), std::move(done));
}

}  // namespace bexil
