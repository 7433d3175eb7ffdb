#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/DaemonContext.hpp"
#include "daemon/core/MessageRateWindow.hpp"
#include "daemon/core/RelayLink.hpp"
#include "daemon/core/RouteTable.hpp"
#include "daemon/core/Runtime.hpp"
#include "daemon/core/SecureChannels.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/Bytes.hpp"
#include "shared/util/SendReceipt.hpp"

namespace bexil {

class WebSocketServer;

// Every packet in and out. In: envelopes opened on arrival, then each
// packet in a task of its own (or behind the earlier packets of its order),
// within a bound per client, then the action's route. Out: a reply to one
// client, to the one that spoke last, or to all; the relay's share sealed.
// Main actor.
class PacketRouter {
public:
    PacketRouter(Runtime& runtime, DaemonContext& daemon, SecureChannels& channels, std::shared_ptr<RelayLink> relay);
    ~PacketRouter();
    PacketRouter(const PacketRouter&) = delete;
    PacketRouter& operator=(const PacketRouter&) = delete;

    // What one client may have in flight (running or waiting in an order);
    // a packet past either is refused with an "error" packet.
    static constexpr std::size_t kMaxPacketsInFlight = 128;
    static constexpr std::size_t kMaxBytesInFlight = 16 * 1024 * 1024;

    // ---- In ----
    // The transport entry (LAN server and relay). Envelopes are opened on
    // arrival. A handler that suspends holds up nothing but the packets of
    // its order (input to one shell, prompts to one session, remote input);
    // one that never suspends runs here and then. Answers that requests in
    // flight may be waiting for (sudo passwords, agent answers, interrupts,
    // "ping") pass even a client at its bound.
    void receivePacket(WSPacket packet, std::string clientId);
    // A packet that came sealed and was opened on its way here: on the LAN
    // phone's connection, or on arrival and held back since (the relay
    // phone's packets behind its proof).
    void receiveOpened(WSPacket packet, std::string clientId);
    // The relay link's entry: the LAN's per-second budget (past it a
    // phone's envelope is answered with an "error"), then the transport
    // entry as "relay".
    void receiveRelayPacket(WSPacket packet);
    // The dispatcher: records the client, looks up the action's route and
    // runs its handler. Never fails.
    boost::asio::awaitable<void> handlePacket(WSPacket packet, std::string clientId);

    // Who handles each action, and how; filled once by the daemon.
    RouteTable& routes() noexcept { return routes_; }
    const RouteTable& routes() const noexcept { return routes_; }

    // ---- Out ----
    // "relay" goes to the relay (sealed once its end-to-end session is
    // established), any other id to that LAN client.
    void send(const WSPacket& packet, const std::string& clientId);
    // To every authenticated LAN client and to the relay.
    void broadcast(const WSPacket& packet);
    void sendToLastActiveClient(const WSPacket& packet);
    void sendPacedToLastActiveClient(const WSPacket& packet, SendReceipt receipt);
    // One video frame to every authenticated LAN client.
    void broadcastBinary(Bytes frame, std::function<void(bool sent)> done);
    // One video frame for the relay, sealed; dropped (done(false)) until the
    // relay's end-to-end session is established.
    void sendFrameToRelay(ByteView tag, Bytes body, std::function<void(bool sent)> done);

    // The LAN end; the daemon's LAN server, once started.
    void setLanServer(std::shared_ptr<WebSocketServer> server) { lanServer_ = std::move(server); }
    const std::shared_ptr<WebSocketServer>& lanServer() const noexcept { return lanServer_; }

    const std::string& lastActiveClientId() const noexcept { return lastActiveClientId_; }
    void setLastActiveClientId(std::string clientId) { lastActiveClientId_ = std::move(clientId); }
    // The last packet from any client, or the last LAN "ping", which the
    // LAN server keeps; families read it through their context.
    std::optional<Clock::TimePoint> lastClientActivity() const;

private:
    // A packet admitted to run, with what it counts against its client.
    struct InFlight {
        WSPacket packet;
        std::string clientId;
        std::size_t bytes;
    };
    // What one client has in flight.
    struct Load {
        std::size_t packets = 0;
        std::size_t bytes = 0;
        // Said in the log once per spell at the bound.
        bool refusing = false;
    };

    std::optional<SecureChannels::Opened> open(WSPacket packet, const std::string& clientId);
    // `sealed` marks a packet that came inside an envelope. False when the
    // packet is dropped before its route.
    bool enter(const WSPacket& packet, const std::string& clientId, bool sealed);
    void admit(WSPacket packet, std::string clientId, bool sealed);
    void refuse(const WSPacket& packet, const std::string& clientId, Load& load);
    void release(const InFlight& done);
    // The routes that never suspend, and those that do.
    void runNow(const PacketRoute& route, const WSPacket& packet, const std::string& clientId);
    boost::asio::awaitable<void> runAwaited(WSPacket packet, std::string clientId);
    static boost::asio::awaitable<void> runTask(std::shared_ptr<DaemonContext> hold, PacketRouter* self,
                                                InFlight packet);
    static boost::asio::awaitable<void> drainOrder(std::shared_ptr<DaemonContext> hold, PacketRouter* self,
                                                   std::string order);
    void noteActivity(const std::string& clientId);
    // `packet`, or its cut to the phone's limit on that road held in `cut`.
    const WSPacket& phoneSized(const WSPacket& packet, std::optional<WSPacket>& cut, bool relay);
    void sealToRelay(const WSPacket& packet, SendReceipt receipt);
    void sendUnknownAction(const WSPacket& packet, const std::string& clientId);
    void logHandlerFailure(WSAction action);
    void sendToRelay(const WSPacket& packet, SendReceipt receipt = nullptr);
    // The daemon, held while a packet is handled; its weak handle is taken
    // once, on the first packet, when the daemon is already shared.
    std::shared_ptr<DaemonContext> holdDaemon();

    Runtime& runtime_;
    DaemonContext& daemon_;
    SecureChannels& channels_;
    std::shared_ptr<RelayLink> relay_;
    std::shared_ptr<WebSocketServer> lanServer_;
    std::weak_ptr<DaemonContext> weakDaemon_;
    RouteTable routes_;
    std::unordered_map<std::string, Load> loads_;
    // An order is here while one of its packets runs; the rest wait in it.
    std::unordered_map<std::string, std::deque<InFlight>> orders_;
    std::string lastActiveClientId_{kRelayClientId};
    std::optional<Clock::TimePoint> lastClientActivity_;
    // Everything the relay delivers shares one phone's budget: the relay
    // would otherwise be a way around the LAN's limit.
    MessageRateWindow relayWindow_;
    // The actions whose answer was cut to fit the phone, said once each.
    std::set<WSAction> cutActions_;
};

}  // namespace bexil
