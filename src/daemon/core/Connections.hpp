#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/AgentServices.hpp"
#include "daemon/core/BackendAccess.hpp"
#include "daemon/core/DaemonContext.hpp"
#include "daemon/core/PacketRouter.hpp"
#include "daemon/core/Presence.hpp"
#include "daemon/core/PublishedState.hpp"
#include "daemon/core/RelayLink.hpp"
#include "daemon/core/Runtime.hpp"
#include "daemon/core/SecureChannels.hpp"
#include "daemon/core/TokenChecks.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil {

class PortReclaimer;
class TLSCertificateManager;
class WebSocketServer;

// The services the two roads to the phone need.
struct ConnectionServices {
    std::shared_ptr<BackendAccess> backend;
    std::shared_ptr<RelayLink> relay;
    std::shared_ptr<AgentServices> agents;
    std::shared_ptr<TLSCertificateManager> certificates;
    std::shared_ptr<PortReclaimer> portReclaimer;
    std::uint16_t lanPort = 8642;
    TokenCheckLimits tokenChecks;
};

// The two roads to the phone: the LAN server's life (the token check, the
// extra "auth:success" keys, clients coming and going) and the relay link's
// (signing in, its state, the greeting when it comes up). Both hand their
// packets to the router. Main actor.
class Connections {
public:
    // What the daemon does once no phone is left: no LAN client, no relay.
    using LastPhoneGone = std::function<boost::asio::awaitable<void>()>;

    Connections(Runtime& runtime, DaemonContext& daemon, PublishedState& state, PacketRouter& router,
                SecureChannels& channels, Presence& presence, ConnectionServices services);
    ~Connections();
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    void setLastPhoneGone(LastPhoneGone gone) { lastPhoneGone_ = std::move(gone); }

    // ---- LAN ----
    boost::asio::awaitable<void> startWebSocketServer();
    boost::asio::awaitable<bool> validateClientToken(std::string token);
    // The relay phone's token: the owner's, from a session that is not one
    // of the daemon's own, which the relay has seen. Only a part of its
    // proof: the relay holds the owner's token too.
    boost::asio::awaitable<TokenChecks::Verdict> validateRelayProof(std::string token);
    // Extra "auth:success" keys: the client's end-to-end key, its signature
    // and the certificate, and the secret the phone proves itself with
    // through the relay. Runs on the blocking pool.
    boost::asio::awaitable<WSPacket::Payload> makeAuthSuccessPayload(std::string clientId, WSPacket authPacket);
    boost::asio::awaitable<void> handleLANClientConnected(std::string clientId);
    boost::asio::awaitable<void> handleLANClientDisconnected(std::string clientId);

    // ---- Relay ----
    boost::asio::awaitable<void> connectRelay();
    boost::asio::awaitable<void> forceRelayReconnect() { co_await services_.relay->forceReconnect(); }

    // The relay link closed, then the LAN server stopped.
    boost::asio::awaitable<void> close();

    // "agents:detected", then "openclaw:status", to one client.
    boost::asio::awaitable<void> sendGreeting(std::string clientId);
    // The detected engines, comma-separated, as "agents:detected" carries them.
    std::string agentsText() const;

    int connectedClients() const noexcept { return connectedClients_; }
    const std::shared_ptr<WebSocketServer>& wsServer() const noexcept { return router_.lanServer(); }
    // What the user is told while the LAN server could not start ("LAN:
    // off — port 8642 is in use by python3 (pid 812)"); nothing once it
    // listens or before it was tried.
    const std::optional<std::string>& lanNotice() const noexcept { return lanNotice_; }
    const RelayLink& relayClient() const noexcept { return *services_.relay; }
    const TokenChecks& tokenChecks() const noexcept { return tokenChecks_; }

private:
    void handleRelayConnectionState(bool connected, int attempts);

    Runtime& runtime_;
    DaemonContext& daemon_;
    PublishedState& state_;
    PacketRouter& router_;
    SecureChannels& channels_;
    Presence& presence_;
    ConnectionServices services_;
    std::shared_ptr<OwnSessionsBackend> ownSessions_;
    TokenChecks tokenChecks_;
    LastPhoneGone lastPhoneGone_;
    int connectedClients_ = 0;
    std::optional<std::string> lanNotice_;
};

}  // namespace bexil
