#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/DaemonContext.hpp"
#include "daemon/core/MessageRateWindow.hpp"
#include "daemon/core/RelayLink.hpp"
#include "daemon/core/RouteTable.hpp"
#include "daemon/core/Runtime.hpp"
#include "daemon/core/SecureChannels.hpp"
#include "daemon/core/books/StreamBook.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/Bytes.hpp"
#include "shared/util/SendReceipt.hpp"

namespace bexil {

class WebSocketServer;

// Every packet in and out. In: envelopes opened on arrival, then one lane
// per client, then the action's route. Out: a reply to one client, to the
// one that spoke last, or to all; the relay's share sealed. Main actor.
class PacketRouter {
public:
    PacketRouter(Runtime& runtime, DaemonContext& daemon, SecureChannels& channels, StreamBook& streamBook,
                 std::shared_ptr<RelayLink> relay);
    ~PacketRouter();
    PacketRouter(const PacketRouter&) = delete;
    PacketRouter& operator=(const PacketRouter&) = delete;

    // ---- In ----
    // The transport entry (LAN server and relay): packets of one client are
    // handled one after another in arrival order. Envelopes are opened on
    // arrival. Answers that earlier requests may be waiting for (sudo
    // passwords, agent answers, interrupts, "ping") do not queue behind
    // them.
    void receivePacket(WSPacket packet, std::string clientId);
    // A packet that came sealed and was opened on arrival but held back
    // since (the relay phone's packets behind its proof).
    void receiveOpened(WSPacket packet, std::string clientId);
    // The relay link's entry: the LAN's per-second budget, then the
    // transport entry as "relay".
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

private:
    struct QueuedPacket {
        WSPacket packet;
        bool sealed;
    };
    struct Lane {
        std::deque<QueuedPacket> queue;
        bool running = false;
    };

    // `sealed` marks a packet that came inside an envelope.
    boost::asio::awaitable<void> dispatch(WSPacket packet, std::string clientId, bool sealed);
    std::optional<SecureChannels::Opened> open(WSPacket packet, const std::string& clientId);
    void enqueue(WSPacket packet, std::string clientId, bool sealed);
    boost::asio::awaitable<void> drainLane(std::string clientId);
    void noteActivity(const std::string& clientId);
    void sendUnknownAction(const WSPacket& packet, const std::string& clientId);
    // Starts a request that answers when it is done; its failure is logged
    // as a failing handler's is.
    void answerWhenDone(boost::asio::awaitable<void> work, WSAction action);
    void logHandlerFailure(WSAction action);
    void sendToRelay(const WSPacket& packet, SendReceipt receipt = nullptr);
    // The daemon, held while a packet is handled; its weak handle is taken
    // once, on the first packet, when the daemon is already shared.
    std::shared_ptr<DaemonContext> holdDaemon();

    Runtime& runtime_;
    DaemonContext& daemon_;
    SecureChannels& channels_;
    StreamBook& streamBook_;
    std::shared_ptr<RelayLink> relay_;
    std::shared_ptr<WebSocketServer> lanServer_;
    std::weak_ptr<DaemonContext> weakDaemon_;
    RouteTable routes_;
    std::map<std::string, Lane> lanes_;
    std::string lastActiveClientId_{kRelayClientId};
    // Everything the relay delivers shares one phone's budget: the relay
    // would otherwise be a way around the LAN's limit.
    MessageRateWindow relayWindow_;
};

}  // namespace bexil
