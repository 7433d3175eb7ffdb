#include "daemon/core/PacketRouter.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "daemon/core/PhoneSizedPacket.hpp"
#include "daemon/core/WebSocketServer.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

// Near what the packet takes in memory: its id, action and time, and its
// payload's keys and values.
std::size_t approximateBytes(const WSPacket& packet) {
    std::size_t bytes = 128;
    if (const auto& payload = packet.payload())
        for (const auto& [key, value] : *payload) bytes += key.size() + value.size() + 8;
    return bytes;
}

// The queue an ordered packet waits in; empty (no queue) when the packet
// lacks the key its handler needs, as it is dropped there.
std::string orderOf(const PacketRoute& route, const WSPacket& packet) {
    if (route.orderKey.empty()) return std::string(route.order);
    auto value = packet.value(route.orderKey);
    if (!value) return {};
    std::string order(route.order);
    order += '\n';
    order += *value;
    return order;
}

}  // namespace

PacketRouter::PacketRouter(Runtime& runtime, DaemonContext& daemon, SecureChannels& channels,
                           std::shared_ptr<RelayLink> relay)
    : runtime_(runtime), daemon_(daemon), channels_(channels), relay_(std::move(relay)) {}

PacketRouter::~PacketRouter() = default;

// ---- Arrival ----

void PacketRouter::receivePacket(WSPacket packet, std::string clientId) {
    // Opened on arrival with the key of that moment, so an envelope never
    // waits behind a slow handler only to find the key replaced.
    auto opened = open(std::move(packet), clientId);
    if (!opened) return;
    admit(std::move(opened->packet), std::move(clientId), opened->sealed);
}

void PacketRouter::receiveOpened(WSPacket packet, std::string clientId) {
    admit(std::move(packet), std::move(clientId), true);
}

void PacketRouter::receiveRelayPacket(WSPacket packet) {
    // Pings count too: each costs an answer, and the relay is not a phone
    // whose keep-alive the window must spare.
    const auto verdict = relayWindow_.check(runtime_.clock().now());
    if (verdict == MessageRateWindow::Verdict::floodBegins)
        daemon_.log("Relay flood: more than " + std::to_string(MessageRateWindow::kClientLimit) +
                    " messages in a second; dropping the rest until it calms");
    if (verdict != MessageRateWindow::Verdict::admitted) {
        // The phone's envelope carries the id of the packet inside, so the
        // refusal reaches the request it answers without opening it.
        if (packet.action() == WSAction::e2eEncrypted) sendToRelay(relayWindow_.refusal(packet));
        return;
    }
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
    lastClientActivity_ = runtime_.clock().now();
}

std::optional<Clock::TimePoint> PacketRouter::lastClientActivity() const {
    auto ping = lanServer_ ? lanServer_->lastPing() : std::nullopt;
    if (!ping) return lastClientActivity_;
    if (!lastClientActivity_) return ping;
    return std::max(*ping, *lastClientActivity_);
}

bool PacketRouter::enter(const WSPacket& packet, const std::string& clientId, bool sealed) {
    if (clientId == kRelayClientId && !sealed && !SecureChannels::mayArrivePlainFromRelay(packet.action())) {
        daemon_.log("Dropped plain packet from relay: " + std::string(rawValue(packet.action())));
        return false;
    }
    noteActivity(clientId);
    return true;
}

void PacketRouter::admit(WSPacket packet, std::string clientId, bool sealed) {
    if (!enter(packet, clientId, sealed)) return;
    const auto& route = routes_[packet.action()];
    if (route.reply != RouteReply::awaited) {
        runNow(route, packet, clientId);
        return;
    }

    auto bytes = approximateBytes(packet);
    auto& load = loads_[clientId];
    bool atBound = load.packets >= kMaxPacketsInFlight || load.bytes + bytes > kMaxBytesInFlight;
    if (atBound && route.lane != RouteLane::skipsQueue) {
        refuse(packet, clientId, load);
        return;
    }
    load.packets += 1;
    load.bytes += bytes;

    std::string order;
    if (route.lane == RouteLane::ordered) order = orderOf(route, packet);
    InFlight admitted{std::move(packet), std::move(clientId), bytes};
    if (order.empty()) {
        asio::co_spawn(runtime_.mainExecutor(), runTask(holdDaemon(), this, std::move(admitted)), asio::detached);
        return;
    }
    auto [it, fresh] = orders_.try_emplace(order);
    it->second.push_back(std::move(admitted));
    if (fresh)
        asio::co_spawn(runtime_.mainExecutor(), drainOrder(holdDaemon(), this, std::move(order)), asio::detached);
}

void PacketRouter::refuse(const WSPacket& packet, const std::string& clientId, Load& load) {
    // One line per spell: the log must not grow with the flood.
    if (!std::exchange(load.refusing, true))
        daemon_.log("Client " + clientId + " has " + std::to_string(load.packets) +
                    " requests in progress; refusing more until they end");
    send(WSPacket(WSAction::error,
                  WSPacket::Payload{{"message", "Too many requests in progress: " +
                                                    std::string(rawValue(packet.action())) + " refused"}},
                  packet.id()),
         clientId);
}

void PacketRouter::release(const InFlight& done) {
    auto it = loads_.find(done.clientId);
    if (it == loads_.end()) return;
    it->second.packets -= 1;
    it->second.bytes -= done.bytes;
    if (it->second.packets == 0) loads_.erase(it);
}

asio::awaitable<void> PacketRouter::runTask(std::shared_ptr<DaemonContext> hold, PacketRouter* self, InFlight packet) {
    auto running = self->runAwaited(std::move(packet.packet), packet.clientId);
    co_await std::move(running);
    self->release(packet);
    hold.reset();
}

asio::awaitable<void> PacketRouter::drainOrder(std::shared_ptr<DaemonContext> hold, PacketRouter* self,
                                               std::string order) {
    for (;;) {
        auto it = self->orders_.find(order);
        if (it == self->orders_.end()) break;
        if (it->second.empty()) {
            self->orders_.erase(it);
            break;
        }
        auto next = std::move(it->second.front());
        it->second.pop_front();
        auto running = self->runAwaited(std::move(next.packet), next.clientId);
        co_await std::move(running);
        self->release(next);
    }
    hold.reset();
}

// ---- Dispatch ----

asio::awaitable<void> PacketRouter::handlePacket(WSPacket packet, std::string clientId) {
    auto hold = holdDaemon();
    auto opened = open(std::move(packet), clientId);
    if (!opened || !enter(opened->packet, clientId, opened->sealed)) co_return;
    const auto& route = routes_[opened->packet.action()];
    if (route.reply == RouteReply::awaited) {
        auto running = runAwaited(std::move(opened->packet), std::move(clientId));
        co_await std::move(running);
    } else {
        runNow(route, opened->packet, clientId);
    }
}

void PacketRouter::runNow(const PacketRoute& route, const WSPacket& packet, const std::string& clientId) {
    try {
        switch (route.reply) {
        case RouteReply::immediate: route.immediate(clientId, packet); break;
        case RouteReply::unknown: sendUnknownAction(packet, clientId); break;
        case RouteReply::awaited:
        case RouteReply::ignored: break;
        }
    } catch (const std::exception&) {
        logHandlerFailure(packet.action());
    }
}

asio::awaitable<void> PacketRouter::runAwaited(WSPacket packet, std::string clientId) {
    auto action = packet.action();
    try {
        auto handling = routes_[action].awaited(std::move(clientId), std::move(packet));
        co_await std::move(handling);
    } catch (const std::exception&) {
        logHandlerFailure(action);
    }
}

void PacketRouter::logHandlerFailure(WSAction action) {
    // A handler's failure ends that request only; the daemon goes on.
    daemon_.log("handlePacket: " + std::string(rawValue(action)) + " failed");
}

void PacketRouter::sendUnknownAction(const WSPacket& packet, const std::string& clientId) {
    send(WSPacket(WSAction::error,
                  WSPacket::Payload{{"message", "Unknown action: " + std::string(rawValue(packet.action()))}}),
         clientId);
}

// ---- Out ----

// Every packet out passes here first: the phone refuses one it cannot
// decode, so a handler's answer over the limit is cut to fit instead, and
// the log says so once for each action.
const WSPacket& PacketRouter::phoneSized(const WSPacket& packet, std::optional<WSPacket>& cut, bool relay) {
    std::size_t limit = relay ? PhoneSizedPacket::kRelayLimit : PhoneSizedPacket::kLanLimit;
    cut = PhoneSizedPacket::cutToFit(packet, limit);
    if (!cut) return packet;
    if (cutActions_.insert(packet.action()).second)
        daemon_.log("send: " + std::string(rawValue(packet.action())) + " cut to fit the phone's limit of " +
                    std::to_string(limit) + " bytes");
    return *cut;
}

void PacketRouter::send(const WSPacket& packet, const std::string& clientId) {
    std::optional<WSPacket> cut;
    const WSPacket& fitted = phoneSized(packet, cut, clientId == kRelayClientId);
    if (clientId == kRelayClientId) {
        sealToRelay(fitted, nullptr);
        return;
    }
    // LAN replies go plain over TLS; the LAN key serves only phone-to-computer.
    if (lanServer_) lanServer_->send(fitted, clientId);
}

void PacketRouter::sendToRelay(const WSPacket& packet, SendReceipt receipt) {
    std::optional<WSPacket> cut;
    sealToRelay(phoneSized(packet, cut, true), std::move(receipt));
}

void PacketRouter::sealToRelay(const WSPacket& packet, SendReceipt receipt) {
    if (auto text = channels_.sealForRelay(packet)) relay_->sendPacedText(std::move(*text), std::move(receipt));
}

void PacketRouter::broadcast(const WSPacket& packet) {
    std::optional<WSPacket> cut;
    if (lanServer_) lanServer_->broadcast(phoneSized(packet, cut, false));
    sealToRelay(phoneSized(packet, cut, true), nullptr);
}

void PacketRouter::sendToLastActiveClient(const WSPacket& packet) {
    // A copy: sending may change who spoke last.
    auto clientId = lastActiveClientId_;
    send(packet, clientId);
}

void PacketRouter::sendPacedToLastActiveClient(const WSPacket& packet, SendReceipt receipt) {
    auto clientId = lastActiveClientId_;
    std::optional<WSPacket> cut;
    const WSPacket& fitted = phoneSized(packet, cut, clientId == kRelayClientId);
    if (clientId == kRelayClientId) {
        sealToRelay(fitted, std::move(receipt));
        return;
    }
    if (lanServer_) lanServer_->send(fitted, clientId, std::move(receipt));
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
