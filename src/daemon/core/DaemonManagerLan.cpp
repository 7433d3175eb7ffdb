// DaemonManager's side of the LAN server: the token check, the extra
// "auth:success" keys, and what a client's arrival and departure change.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/DaemonManager.hpp"
#include "shared/crypto/E2ECrypto.hpp"
#include "daemon/core/TLSCertificateManager.hpp"
#include "daemon/core/WebSocketServer.hpp"
#include "shared/util/Base64.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

using Weak = std::weak_ptr<DaemonManager>;

// Every `lastError` text about the LAN server begins so, which lets a later
// start replace its own report and leave the others alone.
constexpr std::string_view kLanErrorPrefix = "LAN server: ";

asio::awaitable<bool> validateOnMain(Weak weak, std::string token) {
    auto self = weak.lock();
    if (!self) co_return false;
    auto main = self->runtime().mainExecutor();
    auto validation = runOn(main, self->validateClientToken(std::move(token)));
    co_return co_await std::move(validation);
}

asio::awaitable<WSPacket::Payload> authSuccessPayload(Weak weak, WSPacket authPacket) {
    auto self = weak.lock();
    if (!self) co_return WSPacket::Payload{};
    co_return co_await self->makeAuthSuccessPayload(std::move(authPacket));
}

// Derives the LAN key, signs its public half and adds the certificate. Touches
// only the two thread-safe crypto objects, never the daemon's own state.
asio::awaitable<WSPacket::Payload> lanKeyMaterial(std::shared_ptr<E2ECrypto> e2e,
                                                  std::shared_ptr<TLSCertificateManager> certificates,
                                                  std::string peerKey) {
    WSPacket::Payload payload;
    if (!e2e->deriveSharedSecret(peerKey)) co_return payload;
    auto publicKey = e2e->publicKeyBase64();
    payload["e2ePublicKey"] = publicKey;
    if (!certificates) co_return payload;
    auto signature = certificates->sign(asBytes(publicKey));
    if (!signature) co_return payload;
    payload["e2eKeySignature"] = base64Encode(*signature);
    if (auto certificate = certificates->certificateDER(); certificate && !certificate->empty())
        payload["tlsCertificate"] = base64Encode(*certificate);
    co_return payload;
}

asio::awaitable<void> forwardPacket(Weak weak, asio::any_io_executor main, std::string clientId, WSPacket packet) {
    asio::post(main, [weak, clientId = std::move(clientId), packet = std::move(packet)]() mutable {
        if (auto daemon = weak.lock()) daemon->receivePacket(std::move(packet), std::move(clientId));
    });
    co_return;
}

asio::awaitable<void> runConnected(std::shared_ptr<DaemonManager> self, std::string clientId) {
    co_await self->handleLANClientConnected(std::move(clientId));
}

asio::awaitable<void> runDisconnected(std::shared_ptr<DaemonManager> self, std::string clientId) {
    co_await self->handleLANClientDisconnected(std::move(clientId));
}

}  // namespace

asio::awaitable<void> DaemonManager::startWebSocketServer() {
    auto self = shared_from_this();
    Weak weak = self;
    auto server = WebSocketServer::create(runtime_.actorContext().get_executor(), runtime_.clock(), certificates_,
                                          portReclaimer_, lanPort_, true,
                                          [weak](std::string token) { return validateOnMain(weak, std::move(token)); });
    // The earlier server, if any, was stopped by the daemon's stop.
    wsServer_ = server;

    auto main = runtime_.mainExecutor();
    // Packets keep their arrival order: the server's strand posts them to the
    // main actor one after another, where each client has its queue.
    server->onPacketReceived = [weak, main](std::string clientId, WSPacket packet) {
        return forwardPacket(weak, main, std::move(clientId), std::move(packet));
    };
    server->onClientConnected = [weak, main](const std::string& clientId) {
        if (auto daemon = weak.lock()) asio::co_spawn(main, runConnected(daemon, clientId), asio::detached);
    };
    server->onClientDisconnected = [weak, main](const std::string& clientId) {
        if (auto daemon = weak.lock()) asio::co_spawn(main, runDisconnected(daemon, clientId), asio::detached);
    };
    server->onClientActivity = [weak, main] {
        asio::post(main, [weak] {
            if (auto daemon = weak.lock()) daemon->streamBook_.lastClientActivity = daemon->clock().now();
        });
    };
    server->onAuthSuccess = [weak](WSPacket authPacket) { return authSuccessPayload(weak, std::move(authPacket)); };
    server->onLog = [weak, main](const std::string& line) {
        asio::post(main, [weak, line] {
            if (auto daemon = weak.lock()) daemon->log(line);
        });
    };

    std::optional<std::string> failure;
    try {
        co_await server->start();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // Whatever this start finds replaces what an earlier one reported; other
    // steps' errors stay.
    bool earlierLanError = lastError_ && lastError_->starts_with(kLanErrorPrefix);
    if (failure) {
        log("Failed to start WS server: " + *failure);
        setLastError(std::string(kLanErrorPrefix) + "not started: " + *failure);
        co_return;
    }
    // A server that runs on an identity it could not save changes its
    // fingerprint at every start, so every paired phone refuses it.
    if (auto problem = certificates_ ? certificates_->problem() : std::nullopt) {
        log("LAN TLS identity: " + *problem);
        setLastError(std::string(kLanErrorPrefix) + *problem);
    } else if (earlierLanError) {
        setLastError(std::nullopt);
    }
}

asio::awaitable<bool> DaemonManager::validateClientToken(std::string token) {
    auto self = shared_from_this();
    std::optional<Uuid> user;
    try {
        user = co_await backend_->userIdForToken(std::move(token));
    } catch (const std::exception&) {
        user.reset();
    }
    if (!user || !ownerUserId_) co_return false;
    // Only the Mac's owner: a valid token of another account is refused too.
    co_return *user == *ownerUserId_;
}

asio::awaitable<WSPacket::Payload> DaemonManager::makeAuthSuccessPayload(WSPacket authPacket) {
    auto peerKey = authPacket.value("e2ePublicKey");
    if (!peerKey || peerKey->empty()) co_return WSPacket::Payload{};
    // RSA signing and the certificate read stay off the main actor and off
    // the server's strand.
    auto material = runOn(runtime_.blockingExecutor(), lanKeyMaterial(e2e_, certificates_, std::string(*peerKey)));
    co_return co_await std::move(material);
}

asio::awaitable<void> DaemonManager::handleLANClientConnected(std::string clientId) {
    auto self = shared_from_this();
    ++connectedClients_;
    lastActiveClientId_ = clientId;
    co_await sendGreeting(clientId);
}

asio::awaitable<void> DaemonManager::handleLANClientDisconnected(std::string clientId) {
    auto self = shared_from_this();
    connectedClients_ = std::max(0, connectedClients_ - 1);
    if (lastActiveClientId_ == clientId) lastActiveClientId_ = std::string(kRelayClientId);
    bool relayUp = co_await relayClient_->isConnected();
    if (connectedClients_ == 0 && !relayUp && streamBook_.h264Encoder) {
        log("Last LAN client disconnected (no relay) — stopping stream");
        co_await streamHandlers_->stopStreaming();
    }
}

}  // namespace bexil
