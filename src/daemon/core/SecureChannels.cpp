#include "daemon/core/SecureChannels.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "daemon/core/TLSCertificateManager.hpp"
#include "daemon/core/WebSocketServer.hpp"
#include "shared/crypto/E2ECrypto.hpp"
#include "shared/crypto/RelaySessionProof.hpp"
#include "shared/util/Base64.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

// A thread keeps the room of a sealed reply's inner text up to this size.
constexpr std::size_t kKeptInnerBytes = 1024 * 1024;

// A session's public key, signed with the TLS identity and followed by its
// certificate, so the phone can tie the key to the pinned certificate.
// Touches only thread-safe objects.
WSPacket::Payload signedKeyPayload(const E2ECrypto& session,
                                   const std::shared_ptr<TLSCertificateManager>& certificates) {
    WSPacket::Payload payload;
    auto publicKey = session.publicKeyBase64();
    payload["e2ePublicKey"] = publicKey;
    if (!certificates) return payload;
    auto signature = certificates->sign(asBytes(publicKey));
    if (!signature) return payload;
    payload["e2eKeySignature"] = base64Encode(*signature);
    if (auto certificate = certificates->certificateDER(); certificate && !certificate->empty())
        payload["tlsCertificate"] = base64Encode(*certificate);
    return payload;
}

asio::awaitable<WSPacket::Payload> lanKeyMaterial(std::shared_ptr<E2ECrypto> e2e,
                                                  std::shared_ptr<TLSCertificateManager> certificates,
                                                  std::string peerKey) {
    if (!e2e->deriveSharedSecret(peerKey)) co_return WSPacket::Payload{};
    co_return signedKeyPayload(*e2e, certificates);
}

}  // namespace

SecureChannels::SecureChannels(DaemonContext& daemon, std::shared_ptr<TLSCertificateManager> certificates,
                               std::shared_ptr<Keychain> keychain)
    : daemon_(daemon),
      certificates_(std::move(certificates)),
      lanSessions_(std::make_shared<LanSessions>(daemon.clock())),
      relayE2E_(std::make_shared<E2ECrypto>()),
      phones_(daemon.clock(), std::move(keychain)),
      relayEnvelopes_(relayE2E_) {}

SecureChannels::~SecureChannels() = default;

std::optional<SecureChannels::Opened> SecureChannels::open(WSPacket packet, const std::string& clientId) {
    if (packet.action() != WSAction::e2eEncrypted) return Opened{std::move(packet), false};
    if (clientId != kRelayClientId) {
        auto opened = lanSessions_->open(packet, clientId);
        if (!opened.packet) {
            daemon_.log(opened.refusal);
            return std::nullopt;
        }
        return Opened{std::move(*opened.packet), opened.sealed};
    }
    std::optional<Opened> opened;
    opened.emplace(Opened{std::move(packet), false});
    // An envelope inside an envelope is opened again.
    while (opened->packet.action() == WSAction::e2eEncrypted) {
        auto inner = openRelayEnvelope(opened->packet);
        if (!inner) return std::nullopt;
        opened.emplace(Opened{std::move(*inner), true});
    }
    if (opened->sealed && relayState_ != RelayState::proven) {
        gateRelay(std::move(opened->packet));
        return std::nullopt;
    }
    return opened;
}

std::optional<WSPacket> SecureChannels::openRelayEnvelope(const WSPacket& envelope) {
    EnvelopeOpener::Result opened;
    if (auto sealed = EnvelopeOpener::sealedIn(envelope))
        opened = relayEnvelopes_.open(*sealed, daemon_.clock().wallNow());
    if (opened.outcome == EnvelopeOpener::Outcome::opened) return std::move(opened.packet);
    daemon_.log(EnvelopeOpener::refusal(opened.outcome, kRelayClientId));
    if (opened.outcome == EnvelopeOpener::Outcome::failed) askRelayPhoneToRekey();
    return std::nullopt;
}

// The phone sealed with a key this computer does not hold (it restarted,
// or a newer exchange replaced it): the notice the relay itself sends when
// a computer comes online makes the phone exchange keys anew, so none of
// its requests goes on vanishing. Bounded, as a relay can send envelopes
// that never open.
void SecureChannels::askRelayPhoneToRekey() {
    auto now = daemon_.clock().now();
    if (lastRekeyNotice_ && now - *lastRekeyNotice_ < kRekeyNoticeInterval) return;
    lastRekeyNotice_ = now;
    if (relayProof_.refused) relayProof_.refused(WSPacket(WSAction::relayMachineOnline));
}

// ---- The relay session's proof ----

void SecureChannels::gateRelay(WSPacket packet) {
    switch (relayState_) {
    case RelayState::awaitingProof: {
        // The phone's first sealed packet is its proof; anything else is not the phone.
        if (packet.action() != WSAction::auth) {
            refuseRelaySession("no proof before " + std::string(rawValue(packet.action())), kUnknownPhoneReason);
            return;
        }
        // The MAC first: it costs the backend nothing, and what the relay
        // makes up never reaches the token check.
        auto proof = packet.value("proof");
        std::optional<RelayPhones::Match> match;
        if (proof) match = phones_.match(packet.value("phoneId"), *proof, relayPeerKey_, relayE2E_->publicKeyBase64());
        if (!match) {
            refuseRelaySession("no proof by a pairing or a phone known here", kUnknownPhoneReason);
            return;
        }
        auto token = packet.value("token");
        if (!token || !relayProof_.check) {
            refuseRelaySession("no owner's token", kTokenRefusedReason);
            return;
        }
        relayState_ = RelayState::checkingProof;
        asio::co_spawn(daemon_.mainExecutor(),
                       proveRelay(daemon_.weakContext(), this, relayEpoch_, std::string(*token), std::move(*match)),
                       asio::detached);
        return;
    }
    case RelayState::checkingProof:
        if (heldBehindProof_.size() < kMaxHeldBehindProof) {
            heldBehindProof_.push_back(std::move(packet));
        } else {
            daemon_.log("e2eEncrypted: dropped " + std::string(rawValue(packet.action())) +
                        " from relay while its proof is checked");
        }
        return;
    case RelayState::none:
    case RelayState::proven: break;
    }
    daemon_.log("e2eEncrypted: dropped " + std::string(rawValue(packet.action())) +
                " from relay without a proven session");
}

asio::awaitable<void> SecureChannels::proveRelay(std::weak_ptr<DaemonContext> weak, SecureChannels* self,
                                                 std::uint64_t epoch, std::string token, RelayPhones::Match match) {
    auto verdict = TokenChecks::Verdict::refused;
    {
        auto daemon = weak.lock();
        if (!daemon) co_return;
        try {
            verdict = co_await self->relayProof_.check(std::move(token));
        } catch (const std::exception&) {
            verdict = TokenChecks::Verdict::refused;
        }
    }
    auto daemon = weak.lock();
    // A newer key exchange has replaced the session this proof was for.
    if (!daemon || epoch != self->relayEpoch_) co_return;
    self->settleProof(verdict, match);
}

void SecureChannels::settleProof(TokenChecks::Verdict verdict, const RelayPhones::Match& match) {
    switch (verdict) {
    case TokenChecks::Verdict::owner: break;
    case TokenChecks::Verdict::busy: refuseRelaySession("the token checks are busy", TokenCheckBusy::kReason); return;
    case TokenChecks::Verdict::refused:
        refuseRelaySession("the phone's token was refused", kTokenRefusedReason);
        return;
    }
    // The daemon proves itself with the same secret, under a label of its
    // own: only the computer that showed the pairing, or gave the phone its
    // secret, can answer so.
    WSPacket::Payload answer{{"proof", RelaySessionProof::macBase64(RelaySessionProof::Side::daemon, match.key,
                                                                    relayPeerKey_, relayE2E_->publicKeyBase64())}};
    if (match.phoneId.empty()) {
        // First contact: from now on the phone proves itself with a secret of its own.
        if (auto issued = phones_.issue(std::nullopt)) {
            answer.emplace("phoneId", issued->phoneId);
            answer.emplace("phoneSecret", base64Encode(issued->secret));
        } else {
            daemon_.log("e2eKeyExchange: the relay phone's secret could not be kept");
        }
    }
    relayState_ = RelayState::proven;
    daemon_.log("e2eKeyExchange: relay phone proven");
    daemon_.send(WSPacket(WSAction::authSuccess, std::move(answer)), std::string(kRelayClientId));
    if (relayProof_.proven) relayProof_.proven();
    auto held = std::move(heldBehindProof_);
    heldBehindProof_.clear();
    for (auto& packet : held) {
        // A key exchange among them may have ended this session meanwhile.
        if (relayState_ != RelayState::proven) break;
        if (relayProof_.release) relayProof_.release(std::move(packet));
    }
}

void SecureChannels::refuseRelaySession(std::string_view why, std::string_view reason) {
    daemon_.log("e2eKeyExchange: relay session refused — " + std::string(why));
    heldBehindProof_.clear();
    // The phone, if it is one, learns why its session ends and what to do.
    if (relayProof_.refused) {
        WSPacket refusal(WSAction::authFail, WSPacket::Payload{{"reason", std::string(reason)}});
        if (auto notice = sealRelay(refusal)) relayProof_.refused(std::move(*notice));
    }
    // Nothing more opens or is sealed with this key.
    relayE2E_->regenerateKeyPair();
    relayState_ = RelayState::none;
}

// ---- Out to the relay ----

std::optional<WSPacket> SecureChannels::sealRelay(const WSPacket& packet) const {
    auto sealed = relayE2E_->encrypt(asBytes(packet.encode()));
    if (!sealed) return std::nullopt;
    return WSPacket(WSAction::e2eEncrypted, WSPacket::Payload{{"data", base64Encode(*sealed)}}, packet.id());
}

std::optional<std::string> SecureChannels::sealForRelay(const WSPacket& packet) const {
    if (relayState_ != RelayState::proven) {
        // Whoever holds an unproven session gets nothing of the phone's.
        if (mayGoPlainToRelay(packet.action())) return packet.encode();
        return std::nullopt;
    }
    // Once the session exists nothing goes to the relay in the clear: a
    // packet that cannot be sealed is dropped.
    // Sealed straight into the envelope's text: no sealed copy, no base64
    // copy, no second pass over the envelope.
    // The inner text lives only until it is sealed: its buffer stays with
    // the thread, so a stream of large replies neither allocates it nor
    // faults its pages in anew each time.
    thread_local std::string innerBuffer;
    auto inner = packet.encodeInto(innerBuffer);
    auto size = E2ECrypto::sealedBase64Size(inner.size());
    auto sealed = WSPacket::encodeWithOneValue(WSAction::e2eEncrypted, packet.id(), "data", size + 1,
                                               [&](char* at) { return relayE2E_->encryptBase64(asBytes(inner), at); });
    if (innerBuffer.size() > kKeptInnerBytes) std::string().swap(innerBuffer);
    return sealed;
}

std::optional<Bytes> SecureChannels::sealFrameForRelay(ByteView tag, ByteView body) const {
    if (relayState_ != RelayState::proven) return std::nullopt;
    auto sealed = relayE2E_->encrypt(body);
    if (!sealed) return std::nullopt;
    Bytes message;
    message.reserve(tag.size() + sealed->size());
    message.insert(message.end(), tag.begin(), tag.end());
    message.insert(message.end(), sealed->begin(), sealed->end());
    return message;
}

std::optional<WSPacket::Payload> SecureChannels::acceptRelayKey(std::string_view peerKey) {
    auto verdict = keyExchangeLog_.check(daemon_.clock().now());
    if (verdict == MessageRateWindow::Verdict::floodBegins)
        daemon_.log("Relay flood: more than " + std::to_string(kLoggedKeyExchangesPerSecond) +
                    " e2e:key_exchange in a second; not logged until it calms");
    bool logged = verdict == MessageRateWindow::Verdict::admitted && !keyExchangeLog_.flooding();
    relayE2E_->regenerateKeyPair();
    ++relayEpoch_;
    heldBehindProof_.clear();
    relayState_ = RelayState::none;
    relayPeerKey_ = std::string(peerKey);
    if (!relayE2E_->deriveSharedSecret(peerKey)) {
        if (logged) daemon_.log("e2eKeyExchange: ECDH failed");
        return std::nullopt;
    }
    relayState_ = RelayState::awaitingProof;
    if (logged) daemon_.log("e2eKeyExchange: relay E2E established");
    return signedKeyPayload(*relayE2E_, certificates_);
}

// ---- LAN sessions ----

asio::awaitable<WSPacket::Payload> SecureChannels::lanKeyPayload(std::string clientId, WSPacket authPacket,
                                                                 asio::any_io_executor blocking) {
    auto peerKey = authPacket.value("e2ePublicKey");
    if (!peerKey || peerKey->empty()) co_return WSPacket::Payload{};
    // A session of its own: another phone signing in changes nothing of it.
    auto session = std::make_shared<E2ECrypto>();
    // RSA signing and the certificate read stay off the main actor and off
    // the server's strand.
    auto material = runOn(std::move(blocking), lanKeyMaterial(session, certificates_, std::string(*peerKey)));
    auto payload = co_await std::move(material);
    if (!session->isEstablished()) co_return payload;
    // In place before "auth:success" goes out, so the phone's first sealed
    // packet finds it.
    lanSessions_->install(clientId, std::move(session));
    co_return payload;
}

void SecureChannels::forgetLanClient(const std::string& clientId) { lanSessions_->forget(clientId); }

std::shared_ptr<const E2ECrypto> SecureChannels::lanSession(const std::string& clientId) const {
    return lanSessions_->crypto(clientId);
}

std::optional<std::string> SecureChannels::openText(std::string_view sealedBase64, const std::string& clientId) const {
    if (clientId == kRelayClientId) return relayE2E_->decryptString(sealedBase64);
    auto crypto = lanSession(clientId);
    if (!crypto) return std::nullopt;
    return crypto->decryptString(sealedBase64);
}

}  // namespace bexil
