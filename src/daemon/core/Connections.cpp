// The LAN server's side: the token check, the extra "auth:success" keys,
// and what a client's arrival and departure change. The relay link's side:
// the callbacks through which relay traffic reaches the router, and the
// greeting when the link comes up.
#include "daemon/core/Connections.hpp"

#include <cctype>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "daemon/core/TLSCertificateManager.hpp"
#include "daemon/core/WebSocketServer.hpp"
#include "shared/util/Base64.hpp"
#include "shared/util/Outcome.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

// While `weak` locks, the daemon and so `connections` are there.
using Weak = std::weak_ptr<DaemonContext>;

// Every `lastError` text about the LAN server begins so, which lets a later
// start replace its own report and leave the others alone.
constexpr std::string_view kLanErrorPrefix = "LAN server: ";

asio::awaitable<bool> validateOnMain(Weak weak, Connections* connections, std::string token) {
    auto daemon = weak.lock();
    if (!daemon) co_return false;
    auto validation = runOn(daemon->mainExecutor(), connections->validateClientToken(std::move(token)));
    co_return co_await std::move(validation);
}

asio::awaitable<WSPacket::Payload> authSuccessPayload(Weak weak, Connections* connections, std::string clientId,
                                                      WSPacket authPacket) {
    auto daemon = weak.lock();
    if (!daemon) co_return WSPacket::Payload{};
    co_return co_await connections->makeAuthSuccessPayload(std::move(clientId), std::move(authPacket));
}

// `hold` keeps the daemon, and so the part, alive until the work is done.
asio::awaitable<void> runConnected([[maybe_unused]] std::shared_ptr<DaemonContext> hold, Connections* connections,
                                   std::string clientId) {
    co_await connections->handleLANClientConnected(std::move(clientId));
}

asio::awaitable<void> runDisconnected([[maybe_unused]] std::shared_ptr<DaemonContext> hold, Connections* connections,
                                      std::string clientId) {
    co_await connections->handleLANClientDisconnected(std::move(clientId));
}

asio::awaitable<void> greetRelay([[maybe_unused]] std::shared_ptr<DaemonContext> hold, Connections* connections) {
    co_await connections->sendGreeting(std::string(kRelayClientId));
}

}  // namespace

Connections::Connections(Runtime& runtime, DaemonContext& daemon, PublishedState& state, PacketRouter& router,
                         SecureChannels& channels, Presence& presence, ConnectionServices services)
    : runtime_(runtime),
      daemon_(daemon),
      state_(state),
      router_(router),
      channels_(channels),
      presence_(presence),
      services_(std::move(services)),
      ownSessions_(OwnSessionsBackend::wrap(services_.backend)),
      tokenChecks_(
          runtime.clock(), ownSessions_, [&presence] { return presence.ownerUserId(); }, services_.tokenChecks) {
    services_.backend = ownSessions_;
}

Connections::~Connections() = default;

// ---- LAN ----

asio::awaitable<void> Connections::startWebSocketServer() {
    auto hold = daemon_.weakContext().lock();
    Weak weak = hold;
    auto server = WebSocketServer::create(
        runtime_.lanContext().get_executor(), runtime_.clock(), services_.certificates, services_.portReclaimer,
        services_.lanPort, true,
        [weak, this](std::string token) { return validateOnMain(weak, this, std::move(token)); });
    // The earlier server, if any, was stopped by the daemon's stop.
    router_.setLanServer(server);
    // The main actor's sends of one busy spell go out together.
    server->gatherSendsOf(runtime_.mainContext().get_executor());
    server->spreadConnectionsOver(runtime_.lanExecutors());

    auto main = runtime_.mainExecutor();
    auto* router = &router_;
    // Packets keep their arrival order: each connection posts its own to the
    // main actor one after another, where each client has its queue. Straight
    // from the connection's strand, as the relay's come from its link: one
    // wake-up of the main actor, no trip through the server's strand.
    server->onPacketArrived = [weak, router, main](std::string clientId, WSPacket packet, bool sealed) {
        asio::post(main, [weak, router, clientId = std::move(clientId), packet = std::move(packet), sealed]() mutable {
            auto daemon = weak.lock();
            if (!daemon) return;
            if (sealed) {
                router->receiveOpened(std::move(packet), std::move(clientId));
            } else {
                router->receivePacket(std::move(packet), std::move(clientId));
            }
        });
    };
    // A phone's envelopes are opened where they are read, with its session
    // and its one replay window: a sealed "ping" then wakes no other thread,
    // and the main actor is handed what they carry. One that does not open
    // reaches the main actor as it came, which refuses it again and says why.
    server->openEnvelope = [sessions = channels_.lanSessions()](const std::string& clientId, const WSPacket& envelope) {
        return sessions->open(envelope, clientId).packet;
    };
    server->onClientConnected = [weak, main, this](const std::string& clientId) {
        if (auto daemon = weak.lock()) asio::co_spawn(main, runConnected(daemon, this, clientId), asio::detached);
    };
    server->onClientDisconnected = [weak, main, this](const std::string& clientId) {
        if (auto daemon = weak.lock()) asio::co_spawn(main, runDisconnected(daemon, this, clientId), asio::detached);
    };
    server->onAuthSuccess = [weak, this](std::string clientId, WSPacket authPacket) {
        return authSuccessPayload(weak, this, std::move(clientId), std::move(authPacket));
    };
    server->onLog = [weak, main](const std::string& line) {
        asio::post(main, [weak, line] {
            if (auto daemon = weak.lock()) daemon->log(line);
        });
    };

    auto starting = outcomeOf([&] { return server->start(); });
    auto started = co_await std::move(starting);
    const auto& failure = started.failure;
    // Whatever this start finds replaces what an earlier one reported; other
    // steps' errors stay.
    const auto& lastError = state_.lastError();
    bool earlierLanError = lastError && lastError->starts_with(kLanErrorPrefix);
    if (failure) {
        daemon_.log("Failed to start WS server: " + *failure);
        auto reason = *failure;
        if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
        // Before the error is published, so its observers read both.
        lanNotice_ = "LAN: off \u2014 " + reason;
        state_.setLastError(std::string(kLanErrorPrefix) + "not started: " + *failure);
        co_return;
    }
    lanNotice_.reset();
    // A server that runs on an identity it could not save changes its
    // fingerprint at every start, so every paired phone refuses it.
    const auto& certificates = services_.certificates;
    if (auto renewal = certificates ? certificates->takeRenewal() : std::nullopt)
        daemon_.log("LAN TLS identity: " + *renewal);
    if (auto problem = certificates ? certificates->problem() : std::nullopt) {
        daemon_.log("LAN TLS identity: " + *problem);
        state_.setLastError(std::string(kLanErrorPrefix) + *problem);
    } else if (earlierLanError) {
        state_.setLastError(std::nullopt);
    }
}

asio::awaitable<bool> Connections::validateClientToken(std::string token) {
    auto hold = daemon_.weakContext().lock();
    // Only the machine's owner: a valid token of another account is refused too.
    auto result = co_await tokenChecks_.check(std::move(token));
    if (result.verdict == TokenChecks::Verdict::busy) throw TokenCheckBusy();
    co_return result.verdict == TokenChecks::Verdict::owner;
}

asio::awaitable<TokenChecks::Verdict> Connections::validateRelayProof(std::string token) {
    auto hold = daemon_.weakContext().lock();
    auto result = co_await tokenChecks_.check(std::move(token));
    if (result.verdict != TokenChecks::Verdict::owner) co_return result.verdict;
    // The daemon's session as it stands now is noted by reading it.
    co_await services_.backend->currentSession();
    const auto& session = result.claims.sessionId;
    if (!session || ownSessions_->isOwnSession(*session)) {
        daemon_.log("e2eKeyExchange: relay proof refused — a token of the machine's own sign-in");
        co_return TokenChecks::Verdict::refused;
    }
    co_return TokenChecks::Verdict::owner;
}

asio::awaitable<WSPacket::Payload> Connections::makeAuthSuccessPayload(std::string clientId, WSPacket authPacket) {
    std::optional<std::string> phoneId;
    if (auto given = authPacket.value("relayPhoneId")) phoneId.emplace(*given);
    auto keying = channels_.lanKeyPayload(std::move(clientId), std::move(authPacket), runtime_.signInExecutor());
    auto payload = co_await std::move(keying);
    // A phone signed in on the LAN may come through the relay later: its
    // secret for that travels here, over the pinned TLS link, never there.
    auto issuing = runOn(runtime_.mainExecutor(),
                         [this, phoneId = std::move(phoneId)] { return channels_.relayPhones().issue(phoneId); });
    if (auto issued = co_await std::move(issuing)) {
        payload["relayPhoneId"] = issued->phoneId;
        payload["relayPhoneSecret"] = base64Encode(issued->secret);
    }
    co_return payload;
}

asio::awaitable<void> Connections::handleLANClientConnected(std::string clientId) {
    auto hold = daemon_.weakContext().lock();
    ++connectedClients_;
    router_.setLastActiveClientId(clientId);
    co_await sendGreeting(clientId);
}

asio::awaitable<void> Connections::handleLANClientDisconnected(std::string clientId) {
    auto hold = daemon_.weakContext().lock();
    connectedClients_ = std::max(0, connectedClients_ - 1);
    channels_.forgetLanClient(clientId);
    if (router_.lastActiveClientId() == clientId) router_.setLastActiveClientId(std::string(kRelayClientId));
    bool relayUp = co_await services_.relay->isConnected();
    if (connectedClients_ == 0 && !relayUp && lastPhoneGone_) co_await lastPhoneGone_();
}

// ---- Relay ----

asio::awaitable<void> Connections::connectRelay() {
    auto hold = daemon_.weakContext().lock();
    auto session = co_await services_.backend->currentSession();
    if (!session) co_return;

    Weak weak = hold;
    auto main = runtime_.mainExecutor();
    auto* router = &router_;
    RelayLink::Callbacks callbacks;
    // Through the transport entry, one after another in arrival order, as
    // the LAN server hands its packets over.
    callbacks.onPacketReceived = [weak, router, main](WSPacket packet) {
        asio::post(main, [weak, router, packet = std::move(packet)]() mutable {
            if (auto daemon = weak.lock()) router->receiveRelayPacket(std::move(packet));
        });
    };
    callbacks.onBinaryReceived = [](Bytes) {};
    // Said once the relay has answered this run's connection, not when the
    // socket is merely started: a relay that never answers is no connection.
    auto firstUp = std::make_shared<bool>(true);
    callbacks.onConnectionStateChanged = [weak, main, firstUp, this](bool connected, int attempts) {
        asio::post(main, [weak, firstUp, connected, attempts, this] {
            auto daemon = weak.lock();
            if (!daemon) return;
            if (connected && std::exchange(*firstUp, false)) daemon->log("Connected to relay for remote access");
            handleRelayConnectionState(connected, attempts);
        });
    };
    callbacks.onDisconnected = [weak, main] {
        asio::post(main, [weak] {
            if (auto daemon = weak.lock()) daemon->log("Relay disconnected");
        });
    };
    co_await services_.relay->setCallbacks(std::move(callbacks));

    auto identity = presence_.machineIdentity(session->userId);
    if (!identity) daemon_.log("connectRelay: no machine identity — relay will reject");
    co_await services_.relay->connect(session->accessToken, std::move(identity));
}

void Connections::handleRelayConnectionState(bool connected, int attempts) {
    if (connected) {
        daemon_.log("Relay connected");
        asio::co_spawn(runtime_.mainExecutor(), greetRelay(daemon_.weakContext().lock(), this), asio::detached);
        return;
    }
    if (attempts < 1) {
        daemon_.log("Relay disconnected — reconnecting automatically");
    } else {
        daemon_.log("Relay disconnected — reconnecting (attempt " + std::to_string(attempts) + ")");
    }
}

asio::awaitable<void> Connections::close() {
    auto hold = daemon_.weakContext().lock();
    co_await services_.relay->disconnect();
    if (auto server = router_.lanServer()) co_await server->stop();
}

// ---- Greeting ----

std::string Connections::agentsText() const {
    std::string text;
    for (const auto& agent : daemon_.detectedAgents()) {
        if (!text.empty()) text += ',';
        text += agent;
    }
    return text;
}

asio::awaitable<void> Connections::sendGreeting(std::string clientId) {
    auto hold = daemon_.weakContext().lock();
    daemon_.send(WSPacket(WSAction::agentsDetected, WSPacket::Payload{{"agents", agentsText()}}), clientId);
    bool installed = co_await services_.agents->isOpenClawInstalled();
    daemon_.send(WSPacket(WSAction::openclawStatus,
                          WSPacket::Payload{{"installed", installed ? "true" : "false"}, {"running", "false"}}),
                 clientId);
}

}  // namespace bexil
