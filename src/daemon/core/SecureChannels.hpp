#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/core/DaemonContext.hpp"
#include "daemon/core/EnvelopeOpener.hpp"
#include "daemon/core/LanSessions.hpp"
#include "daemon/core/MessageRateWindow.hpp"
#include "daemon/core/RelayPhones.hpp"
#include "daemon/core/TokenChecks.hpp"
#include "platform/Keychain.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/Bytes.hpp"

namespace bexil {

class E2ECrypto;
class TLSCertificateManager;

// The end-to-end sessions: one per LAN phone, keyed in its "auth:success",
// which seals what that phone sends, and the relay one, keyed by the
// phone's "e2e:key_exchange", which seals everything that crosses the relay
// both ways once the phone behind it has proven itself. The relay holds the
// owner's token (every phone logs in to it with one), so no token proves a
// phone: its first sealed packet is "auth" with a MAC over both session keys
// by a secret the relay never sees (a fresh pairing of this computer's, or
// the phone's own), and the daemon's sealed "auth:success" answers with its
// own MAC by the same secret. Opens envelopes, refuses replays, seals for
// the relay. Main actor, except where a member says otherwise.
class SecureChannels {
public:
    // A packet with its envelopes opened; `sealed` when it came in one.
    struct Opened {
        WSPacket packet;
        bool sealed;
    };

    // How the relay session's proof is checked and what follows its
    // verdict; set once by the daemon.
    struct RelayProof {
        // Whether the token is the owner's, from a sign-in of the phone's own.
        std::function<boost::asio::awaitable<TokenChecks::Verdict>(std::string token)> check;
        // The phone has proven itself; the packets it sent meanwhile follow.
        std::function<void()> proven;
        std::function<void(WSPacket)> release;
        // The session is refused; this envelope tells the phone so. Also
        // the plain notice that asks the phone for a new key exchange.
        std::function<void(WSPacket)> refused;
    };
    // Packets a phone may send behind its proof before the verdict.
    static constexpr std::size_t kMaxHeldBehindProof = 64;
    // At most one "relay:machine_online" per this long for envelopes that
    // do not open: the phone holds a key this computer no longer has.
    static constexpr auto kRekeyNoticeInterval = std::chrono::seconds(1);
    // What a refused relay phone is told, by why.
    static constexpr std::string_view kUnknownPhoneReason =
        "scan the pairing code on this computer, or connect once on the same network";
    static constexpr std::string_view kTokenRefusedReason = "sign in on the phone with the account of this computer";

    SecureChannels(DaemonContext& daemon, std::shared_ptr<TLSCertificateManager> certificates,
                   std::shared_ptr<Keychain> keychain);
    ~SecureChannels();
    SecureChannels(const SecureChannels&) = delete;
    SecureChannels& operator=(const SecureChannels&) = delete;

    void setRelayProof(RelayProof proof) { relayProof_ = std::move(proof); }

    // Every envelope around the packet, each opened with the session of the
    // client. Nothing, and a log line, when one does not open. Through the
    // relay, nothing sealed passes until the phone has proven itself: its
    // proof is taken here, and what it sends meanwhile is held.
    std::optional<Opened> open(WSPacket packet, const std::string& clientId);

    // What the relay may deliver plain, and what goes to it plain before its
    // session is proven: both read the one list below.
    static constexpr bool mayArrivePlainFromRelay(WSAction action) { return plainOverRelay(action).in; }
    static constexpr bool mayGoPlainToRelay(WSAction action) { return plainOverRelay(action).out; }

    // The text that goes to the relay for the packet: sealed once the relay
    // session is proven, before that only the link's own packets, in clear.
    // Nothing: the packet is dropped.
    std::optional<std::string> sealForRelay(const WSPacket& packet) const;
    // A video frame for the relay: `tag` in clear, then `body` sealed;
    // nothing until the relay session is proven.
    std::optional<Bytes> sealFrameForRelay(ByteView tag, ByteView body) const;

    // The relay phone's key: a fresh key pair, the shared secret, and the
    // answer's payload, signed with the TLS identity. Nothing when the key
    // does not derive. The session then waits for the phone's proof.
    std::optional<WSPacket::Payload> acceptRelayKey(std::string_view peerKey);
    // The LAN phone's key from its "auth" packet: a session of its own and
    // the extra "auth:success" keys. Runs the RSA signing on `blocking`;
    // may be called from any thread.
    boost::asio::awaitable<WSPacket::Payload> lanKeyPayload(std::string clientId, WSPacket authPacket,
                                                            boost::asio::any_io_executor blocking);
    // The LAN phone is gone, and its session with it.
    void forgetLanClient(const std::string& clientId);
    // The LAN phones' sessions, which their connections open envelopes
    // with on their own strands; thread-safe.
    const std::shared_ptr<LanSessions>& lanSessions() const noexcept { return lanSessions_; }
    // A text the phone sealed with the session of its client.
    std::optional<std::string> openText(std::string_view sealedBase64, const std::string& clientId) const;

    // The LAN session of a client; null without one.
    std::shared_ptr<const E2ECrypto> lanSession(const std::string& clientId) const;
    const E2ECrypto& relayE2E() const noexcept { return *relayE2E_; }
    // The pairings shown and the phones known, whose secrets prove relay sessions.
    RelayPhones& relayPhones() noexcept { return phones_; }
    bool relaySessionProven() const noexcept { return relayState_ == RelayState::proven; }

private:
    // `in`: the relay may deliver it plain; `out`: it goes plain before the
    // relay session is proven.
    struct PlainOverRelay {
        bool in = false;
        bool out = false;
    };
    // The one list of what crosses the relay unsealed: the link's own
    // traffic and the key exchange. Everything else is the phone's and goes
    // sealed. Inline, as the router asks it of every packet from the relay.
    static constexpr PlainOverRelay plainOverRelay(WSAction action) {
        switch (action) {
        case WSAction::ping:
        case WSAction::pong:
        case WSAction::relayMachineOnline:
        case WSAction::relayMachineOffline:
        case WSAction::relayStreamFrame:
        case WSAction::relayNoClients: return {true, true};
        // The phone's key in, the answer out.
        case WSAction::e2eKeyExchange: return {true, false};
        case WSAction::e2eKeyExchangeResponse: return {false, true};
        // Opened on arrival, never dispatched as it is.
        case WSAction::e2eEncrypted: return {true, false};
        default: return {};
        }
    }

    enum class RelayState { none, awaitingProof, checkingProof, proven };

    std::optional<WSPacket> openRelayEnvelope(const WSPacket& envelope);
    // A sealed packet through a relay session that has not proven itself.
    void gateRelay(WSPacket packet);
    static boost::asio::awaitable<void> proveRelay(std::weak_ptr<DaemonContext> weak, SecureChannels* self,
                                                   std::uint64_t epoch, std::string token, RelayPhones::Match match);
    void settleProof(TokenChecks::Verdict verdict, const RelayPhones::Match& match);
    void refuseRelaySession(std::string_view why, std::string_view reason);
    void askRelayPhoneToRekey();
    std::optional<WSPacket> sealRelay(const WSPacket& packet) const;

    DaemonContext& daemon_;
    std::shared_ptr<TLSCertificateManager> certificates_;
    std::shared_ptr<LanSessions> lanSessions_;
    std::shared_ptr<E2ECrypto> relayE2E_;
    // The phone's key of the relay session's exchange, as it came.
    std::string relayPeerKey_;
    RelayPhones phones_;
    // Declared after the session it opens.
    EnvelopeOpener relayEnvelopes_;
    RelayProof relayProof_;
    RelayState relayState_ = RelayState::none;
    // Raised by every key exchange, so a verdict on an earlier one is dropped.
    std::uint64_t relayEpoch_ = 0;
    std::deque<WSPacket> heldBehindProof_;
    // The relay's key exchanges are logged a few a second at most; a flood
    // of them is said once, and nothing more until its spell ends.
    static constexpr int kLoggedKeyExchangesPerSecond = 5;
    MessageRateWindow keyExchangeLog_{kLoggedKeyExchangesPerSecond};
    std::optional<Clock::TimePoint> lastRekeyNotice_;
};

}  // namespace bexil
