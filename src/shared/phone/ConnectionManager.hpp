#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "shared/crypto/E2ECrypto.hpp"
#include "platform/Clock.hpp"
#include "platform/Keychain.hpp"
#include "shared/phone/CertificatePins.hpp"
#include "shared/phone/ConnectionMode.hpp"
#include "shared/phone/MachineKeyLookup.hpp"
#include "shared/phone/PhoneSocket.hpp"
#include "shared/phone/RelayPhoneIdentity.hpp"
#include "shared/protocol/AIEngineType.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/ReplayHorizon.hpp"

namespace bexil::phone {

// The phone's link to the daemon: the LAN server with a pinned certificate,
// or the relay with every request sealed end to end. All state lives on the
// executor given at creation; call it only there.
class ConnectionManager : public std::enable_shared_from_this<ConnectionManager> {
public:
    using TokenSource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;
    struct Services {
        boost::asio::any_io_executor executor;
        std::shared_ptr<Clock> clock;
        std::shared_ptr<Keychain> keychain;
        std::string relayURL;
        // The backend session's current access token (renewed), or nothing.
        TokenSource currentAccessToken;
        // The published key of the machine the phone pairs with: through
        // the relay, without a LAN pin, only an answer it signed sets the
        // session key. Without it such an answer is refused.
        MachineKeySource machinePublicKey;
    };

    static constexpr std::int64_t maxReconnectAttempts = std::numeric_limits<std::int64_t>::max();
    static constexpr auto kPingPeriod = std::chrono::seconds(10);
    static constexpr auto kDeadLink = std::chrono::seconds(15);
    static constexpr auto kLanFallback = std::chrono::seconds(3);
    static constexpr auto kReconnectCap = std::chrono::seconds(60);
    // The relay refuses a login by closing the socket at once: one still
    // open this long after the login counts as up, so pings run and a
    // silent relay is noticed even with the computer offline.
    static constexpr auto kRelayUpAfterLogin = std::chrono::milliseconds(500);
    static constexpr std::string_view kRejected = "E2E verification failed — connection rejected for security";
    static constexpr std::string_view kDaemonUnproven =
        "The computer behind the relay did not prove itself — connection rejected for security";
    // How long the daemon's proof may take once the phone's has gone out.
    static constexpr auto kDaemonProofTimeout = std::chrono::seconds(10);
    // Requests the app makes while a relay session is being proven, sent
    // once it is; past it a request is refused with an "error" packet.
    static constexpr std::size_t kMaxHeldForProof = 64;
    // Sealed requests still awaiting their answer, kept so that a new key
    // can answer for them; past this many the oldest is let go.
    static constexpr std::size_t kMaxAwaitingAnswer = 256;
    // The error a request gets when it went out under a key the computer no
    // longer holds and is not one that may be sent twice.
    static constexpr std::string_view kLostToRestart =
        "Not known to have reached the computer: it restarted before answering; send it again";

    static std::shared_ptr<ConnectionManager> create(Services services);
    ~ConnectionManager();

    // Published state.
    bool isConnected = false;
    bool isReconnecting = false;
    double latency = 0;
    std::optional<std::string> errorMessage;
    ConnectionMode connectionMode = ConnectionMode::disconnected;
    std::vector<AIEngineType> detectedAgents;
    std::vector<std::map<std::string, std::string>> detectedSlashCommands;
    bool openclawAvailable = false;
    bool gitMissingOnMac = false;

    std::function<void(const WSPacket&)> onPacketReceived;
    std::function<void(const Bytes&)> onStreamFrameReceived;
    std::function<void(const Bytes&)> onScreenshotReceived;
    std::function<void(const WSPacket&)> onSudoRequest;
    std::function<void()> onReconnected;
    std::map<std::string, std::function<void(const WSPacket&)>> packetListeners;
    std::optional<std::string> pinnedFingerprint;
    E2ECrypto e2e;

    void addPacketListener(const std::string& id, std::function<void(const WSPacket&)> handler);
    void removePacketListener(const std::string& id);
    bool isReady() const;
    boost::asio::awaitable<bool> waitUntilReady(double timeoutSeconds);
    void connect(std::optional<std::string> host, std::uint16_t port, std::string token);
    void connectLAN(std::string host, std::uint16_t port, std::string token);
    void connectRelay(std::string token);
    boost::asio::awaitable<void> resumeConnection();
    void disconnect();
    void send(const WSPacket& packet);
    // The pairing the phone has just claimed from this computer's screen: the
    // QR link's token or the connection code as typed. It proves the next
    // relay session, once; after it the phone proves itself with the secret
    // the computer gives it.
    void usePairingToken(std::string_view token);
    void usePairingCode(std::string_view code);
    // Whether the relay session's daemon has proven itself.
    bool relaySessionProven() const noexcept { return relaySession_ == RelaySession::proven; }

    // Packets from either link; public so the app's tests can drive it. A
    // packet given here counts as arriving on the link of `connectionMode`.
    void handlePacket(const WSPacket& packet);
    std::optional<std::string> loadPin(const std::string& host) const { return pins_.loadPin(host); }
    std::int64_t reconnectAttempts() const noexcept { return reconnectAttempts_; }
    // min(2 s × attempt, 60 s).
    static Clock::Duration reconnectDelay(std::int64_t attempt);
    bool isConnecting() const noexcept { return isConnecting_; }

private:
    explicit ConnectionManager(Services services);

    void sendLAN(std::string bytes);
    void sendRelay(std::string text);
    PhoneSocket::Target lanTarget() const;
    void openLANConnection();
    void raceLANConnections();
    void completeLANConnection(const std::shared_ptr<PhoneSocket>& socket, const std::shared_ptr<bool>& resolved);
    void sendLANAuth();
    void startRelay();
    boost::asio::awaitable<void> openRelay();
    void markRelayUp();
    void receiveLANMessage(bool binary, const std::string& data);
    void receiveRelayMessage(bool binary, const std::string& data);
    // The road a packet came by, envelope or not: what the relay delivers
    // may set neither a pin nor a key on its own word.
    enum class Link { lan, relay };
    void handlePacket(const WSPacket& packet, Link link);
    void handleAuthSuccess(const WSPacket& packet);
    void handleKeyExchangeResponse(const WSPacket& packet);
    // A new key exchange through the relay; what is sent meanwhile waits.
    void startKeyExchange();
    void sendRelayProof(std::string_view daemonKey);
    // The daemon's sealed answer to the phone's proof.
    void handleRelayVerdict(const WSPacket& packet);
    // The relay session's key is dropped, and why.
    void dropRelaySession(std::string_view why);
    void releaseHeldRequests();
    // A request sealed with the proven session's key, awaiting its answer.
    struct SealedRequest {
        std::string bytes;
        std::string id;
        WSAction action;
        // Already sent again once under a newer key.
        bool resent = false;
    };
    void sendRequestSealed(SealedRequest request);
    // The key the requests awaiting their answer went out under is gone: each
    // that may be sent twice waits for the next session, once; the app hears
    // about every other one.
    void answerForRequestsOfOldKey();
    void refuseRequest(const std::string& id, std::string_view why);
    void unwrap(const WSPacket& packet, Link link);
    // Whether the machine key signed this answer to the phone's exchange.
    bool signedByMachine(const WSPacket& answer, std::string_view daemonKey) const;
    // Seals the encoded packet for the relay; dropped without a session key.
    void sendSealed(const std::string& bytes, const std::string& id);
    // SHA-256 of the certificate the LAN link met in its TLS handshake.
    std::optional<std::string> handshakeFingerprint() const;
    bool verifyE2EIdentity(std::string_view publicKey, std::string_view signature, std::string_view certificate,
                           const std::string& host) const;
    void reject();
    void notifyListeners(const WSPacket& packet);
    void handleConnectionLost();
    void scheduleReconnect();
    void startPingTimer();
    void pingTick();
    void savePin(const std::string& fingerprint, const std::string& host);
    void closeRelay();
    boost::asio::awaitable<void> refreshToken();
    // The four-byte tag of a data message, or empty when it is shorter.
    static std::string_view tagOf(const std::string& data);

    Services services_;
    CertificatePins pins_;
    std::shared_ptr<PhoneSocket> connection_;
    std::shared_ptr<PhoneSocket> relayTask_;
    std::unique_ptr<ScheduledTimer> pingTimer_;
    std::unique_ptr<ScheduledTimer> reconnectTimer_;
    std::unique_ptr<ScheduledTimer> lanTimeoutTask_;
    std::unique_ptr<ScheduledTimer> relayUpTimer_;
    std::optional<Clock::TimePoint> lastPingTime_;
    std::optional<Clock::TimePoint> lastPongTime_;
    std::optional<std::string> authToken_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    std::int64_t reconnectAttempts_ = 0;
    bool isConnecting_ = false;
    bool relayAnswered_ = false;
    // The machine's published key, as last read.
    std::optional<Bytes> machineKey_;
    // The id of the phone's "e2e:key_exchange" still waiting for its answer;
    // only that answer may set the session key.
    std::optional<std::string> pendingKeyExchange_;
    // A reconnect timer has fired and its link is not up yet: that link's
    // own failure schedules the next attempt.
    bool reconnectInFlight_ = false;

    // The relay session: nothing sealed but the phone's proof goes out, and
    // nothing sealed but the daemon's verdict is taken, until the daemon has
    // proven itself with the same secret.
    enum class RelaySession { none, awaitingDaemonProof, proven };
    RelaySession relaySession_ = RelaySession::none;
    RelayPhoneIdentity identity_;
    // The claimed pairing's secret, until a session it proved gave the phone its own.
    std::optional<Bytes> pairingKey_;
    // What keyed the phone's proof, and the daemon's key of that exchange.
    Bytes proofKey_;
    std::string sessionDaemonKey_;
    std::unique_ptr<ScheduledTimer> proofTimer_;
    // What the relay session has opened, so a recorded envelope is not
    // taken twice; emptied with each new key.
    ReplayHorizon relayReplay_;
    // Encoded requests waiting for the session to be proven.
    std::deque<SealedRequest> heldForProof_;
    // Sent under the current key and not answered yet, oldest first.
    std::deque<SealedRequest> awaitingAnswer_;
};

}  // namespace bexil::phone
