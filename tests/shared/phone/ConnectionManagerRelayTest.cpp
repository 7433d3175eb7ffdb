// The phone's client through the stand-in relay, with the test speaking for
// the Mac, in virtual time.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "shared/crypto/E2ECrypto.hpp"
#include "shared/crypto/RelaySessionProof.hpp"
#include "daemon/core/TLSCertificateManager.hpp"
#include "shared/phone/PhoneFixtures.hpp"
#include "shared/util/Base64.hpp"
#include "shared/util/DateFormats.hpp"
#include "support/SilentTcpListener.hpp"

namespace bexil::phone::testing {
namespace {

// A signature by a key that is not the certificate's.
std::string forgedSignature(std::string_view message) {
    // The key is made anew on each call, so the signature is well formed but does not verify
    // against the certificate.
    EVP_PKEY* key = EVP_RSA_gen(2048);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // More room than the 256 bytes a 2048-bit key produces. `length` goes in as the capacity and
    // comes back as the size used, to which the buffer is then cut.
    Bytes signature(512);
    std::size_t length = signature.size();
    EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key);
    // The padding has to be chosen between init and sign. pctx belongs to ctx and is freed with
    // it, so it has no free call of its own.
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_DigestSign(ctx, signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    signature.resize(length);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return base64Encode(signature);
}

class ConnectionManagerRelayTest : public HandMadeMacFixture {
protected:
    // How a key answer is made: by the Mac, or by a relay that forges the
    // certificate's signature, or that signs with a certificate and a
    // machine key of its own.
    enum class Answer { genuine, forgedCertificateSignature, relaysOwnKeys };

    // The answer to the phone's key exchange, with the request's id.
    WSPacket keyAnswer(const E2ECrypto& macKey, Answer kind, const WSPacket& exchange) {
        auto key = macKey.publicKeyBase64();
        // The forged kind spoils this signature alone; its machine signature is made the same way
        // as in the genuine answer.
        auto signature = kind == Answer::forgedCertificateSignature ? forgedSignature(key)
                                                                    : base64Encode(*certificates.sign(asBytes(key)));
        // Used for relaysOwnKeys, where the certificate's signature verifies and the machine
        // signature is the one thing wrong. The other kinds pass a null pointer instead.
        StandinMachineKey relaysOwn;
        return WSPacket(
            WSAction::e2eKeyExchangeResponse,
            WSPacket::Payload{{"e2ePublicKey", key},
                              {"e2eKeySignature", signature},
                              {"tlsCertificate", base64Encode(*certificates.certificateDER())},
                              {"machineKeySignature",
                               machineSignature(exchange, key, kind == Answer::relaysOwnKeys ? &relaysOwn : nullptr)}},
            exchange.id());
    }

    // Waits for the phone's packet with that action at the Mac, pumping the phone meanwhile.
    std::optional<WSPacket> atMac(WSAction action) {
        // Packets with another action that come before the match are taken off the queue and lost,
        // while those behind it stay for the next call. Comes back empty if the wait runs out.
        std::optional<WSPacket> found;
        until([&] {
            while (auto packet = mac->nextPacket(std::chrono::milliseconds(1))) {
                if (packet->action() == action) {
                    found = packet;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // The Mac's envelope around `packet`, under the session's key.
    static WSPacket sealed(const E2ECrypto& macKey, const WSPacket& packet) {
        // Needs a macKey with a derived session, since the result of encrypt is dereferenced
        // unchecked. The envelope repeats the inner packet's id, and a fresh nonce makes each
        // call's envelope different.
        return WSPacket(WSAction::e2eEncrypted,
                        WSPacket::Payload{{"data", base64Encode(*macKey.encrypt(asBytes(packet.encode())))}},
                        packet.id());
    }
    // Undoes `sealed`: base64, then decryption, then decoding. It checks nothing on the way, so it
    // is meant for envelopes that are known to open.
    static WSPacket opened(const E2ECrypto& macKey, const WSPacket& envelope) {
        return WSPacket::decode(asText(*macKey.decrypt(*base64Decode(*envelope.value("data")))));
    }

    // How the Mac answers the phone's proof.
    enum class Verdict { proven, byAnotherSecret, recordedFromAnotherSession, none };
    // The Mac's side of a session once the phone's link is up: the signed
    // key answer, the phone's proof checked, then `verdict`.
    void openSession(E2ECrypto& macKey, Verdict verdict = Verdict::proven) {
        // Leaves the phone ready when the verdict is `proven`. It may be called again with the
        // same macKey, and it takes the phone's exchange from the queue, so the link must be up or
        // coming up.
        auto exchange = atMac(WSAction::e2eKeyExchange);
        ASSERT_TRUE(exchange);
        // Has to come before the derivation, because regenerating forgets the session. It also
        // gives a reused macKey a new key pair for each session.
        macKey.regenerateKeyPair();
        auto phoneKey = std::string(*exchange->value("e2ePublicKey"));
        ASSERT_TRUE(macKey.deriveSharedSecret(phoneKey));
        mac->send(keyAnswer(macKey, Answer::genuine, *exchange));
        auto proof = atMac(WSAction::e2eEncrypted);
        ASSERT_TRUE(proof);
        auto shown = opened(macKey, *proof);
        // The phone goes first: its token and proof arrive sealed, before it has seen any proof
        // from the Mac.
        ASSERT_EQ(shown.action(), WSAction::auth);
        EXPECT_EQ(shown.value("token"), token);
        auto macPublic = macKey.publicKeyBase64();
        ASSERT_TRUE(shown.value("proof"));
        // The proof covers the side, the pairing secret and both public keys, so it fits neither
        // another session nor the other direction.
        EXPECT_TRUE(RelaySessionProof::matches(*shown.value("proof"), RelaySessionProof::Side::phone,
                                               asBytes(kPairingToken), phoneKey, macPublic));
        using Side = RelaySessionProof::Side;
        std::string answer;
        switch (verdict) {
        case Verdict::proven:
            answer = RelaySessionProof::macBase64(Side::daemon, asBytes(kPairingToken), phoneKey, macPublic);
            break;
        case Verdict::byAnotherSecret:
            answer = RelaySessionProof::macBase64(Side::daemon, asBytes("another secret"), phoneKey, macPublic);
            break;
        // Reads the value kept from an earlier session, so this must happen before the assignment
        // below replaces it.
        case Verdict::recordedFromAnotherSession: answer = lastDaemonProof; break;
        // Returns before the assignment below, so a session without a verdict leaves the recorded
        // proof as it was.
        case Verdict::none: return;
        }
        // Keeps the right proof for this session, even when a wrong one is sent, so that a later
        // session can play it back.
        lastDaemonProof = RelaySessionProof::macBase64(Side::daemon, asBytes(kPairingToken), phoneKey, macPublic);
        mac->send(sealed(macKey, WSPacket(WSAction::authSuccess, WSPacket::Payload{{"proof", answer}})));
    }

    void SetUp() override {
        HandMadeMacFixture::SetUp();
        // The phone comes from the base set-up, and it needs the pairing secret before a link is
        // opened, since its proof is made with it.
        phone->usePairingToken(kPairingToken);
    }

    static constexpr std::string_view kPairingToken = "hand-made-pairing-token";
    // Empty until openSession has run once with a verdict other than `none`.
    std::string lastDaemonProof;
    TempFolder dir;
    // Declared after `dir`, because its initializer uses the folder's path and members are
    // initialized in the order of declaration.
    TLSCertificateManager certificates{dir.path() / "tls", "test-mac"};
};

TEST_F(ConnectionManagerRelayTest, TheLinkCountsUpHalfASecondAfterTheLoginEvenWithTheComputerOffline) {
    mac.reset();
    // Waits until the relay has noticed that the Mac is gone; otherwise the phone might still log
    // in with it online.
    ASSERT_TRUE(relay.waitFor([&] { return relay.onlineMachines().empty(); }));
    phone->connect(std::nullopt, 8642, token);
    ASSERT_TRUE(until([&] { return relay.acceptedClientLogins() == 1; }));
    auto frame = relay.logins().back().frame;
    EXPECT_EQ(frame, (boost::json::object{{"action", "auth"}, {"token", token}, {"role", "client"}}));
    advance(400ms);
    pump();
    // 400 ms after the login the link does not count yet; the 100 ms below complete the half
    // second.
    EXPECT_FALSE(phone->isConnected);
    EXPECT_TRUE(phone->isConnecting());
    advance(100ms);
    ASSERT_TRUE(until([&] { return phone->isConnected; }));
    EXPECT_FALSE(phone->isConnecting());
    // Connected means the link to the relay. Ready needs a proven session, which nobody is there
    // to open.
    EXPECT_FALSE(phone->isReady());
    EXPECT_EQ(phone->connectionMode, ConnectionMode::relay);
    // Pings run, so a link on which nothing answers is noticed and tried anew.
    for (int tick = 0; tick < 3; ++tick) {
        advance(ConnectionManager::kPingPeriod);
        pump();
    }
    // A ping sent in the first period is overdue by the end of the third, so the link is given up
    // and a reconnect is set.
    ASSERT_TRUE(until([&] { return !phone->isConnected && phone->isReconnecting; }));
}

TEST_F(ConnectionManagerRelayTest, OnlyAnAnswerSignedByTheCertificateAndTheMachineKeySetsTheSession) {
    // The refused kinds come first, so the genuine answer also shows that earlier refusals leave
    // nothing behind that blocks a later session.
    for (auto kind : {Answer::forgedCertificateSignature, Answer::relaysOwnKeys, Answer::genuine}) {
        bool genuine = kind == Answer::genuine;
        SCOPED_TRACE(static_cast<int>(kind));
        // Each round needs a new link, because a refused answer drops the old one.
        linkUp();
        auto exchange = atMac(WSAction::e2eKeyExchange);
        ASSERT_TRUE(exchange);
        E2ECrypto macKey;
        ASSERT_TRUE(macKey.deriveSharedSecret(std::string(*exchange->value("e2ePublicKey"))));
        mac->send(keyAnswer(macKey, kind, *exchange));
        if (!genuine) {
            ASSERT_TRUE(until([&] { return phone->errorMessage.has_value(); }));
            EXPECT_EQ(*phone->errorMessage, ConnectionManager::kRejected);
            EXPECT_FALSE(phone->isConnected);
            EXPECT_FALSE(phone->e2e.isEstablished());
            // With no timer left neither a ping nor a reconnect is waiting: a rejection is final
            // until someone connects again.
            EXPECT_EQ(clock->pendingTimers(), 0u);  // no reconnect
            continue;
        }
        // The phone's first sealed packet is its proof; the session is
        // ready once the Mac has proven itself in turn.
        auto proof = atMac(WSAction::e2eEncrypted);
        ASSERT_TRUE(proof);
        auto shown = opened(macKey, *proof);
        EXPECT_EQ(shown.action(), WSAction::auth);
        EXPECT_EQ(shown.value("token"), token);
        // Gives the phone time to become ready too early, which it must not do on its own proof
        // alone.
        pump();
        EXPECT_FALSE(phone->isReady());
        mac->send(sealed(
            macKey,
            WSPacket(WSAction::authSuccess,
                     WSPacket::Payload{{"proof", RelaySessionProof::macBase64(
                                                     RelaySessionProof::Side::daemon, asBytes(kPairingToken),
                                                     *exchange->value("e2ePublicKey"), macKey.publicKeyBase64())}})));
        ASSERT_TRUE(until([&] { return phone->isReady(); }));

        // A request leaves sealed under the session.
        WSPacket request(WSAction::gitDiff, WSPacket::Payload{{"path", "/tmp/project"}});
        phone->send(request);
        auto sealed = atMac(WSAction::e2eEncrypted);
        ASSERT_TRUE(sealed);
        // The envelope carries the id of the request inside it, so the id stays visible without
        // the key.
        EXPECT_EQ(sealed->id(), request.id());
        auto opened = macKey.decrypt(*base64Decode(*sealed->value("data")));
        ASSERT_TRUE(opened);
        EXPECT_EQ(WSPacket::decode(asText(*opened)).value("path"), "/tmp/project");

        // After the key exchange plain packets from the relay are refused;
        // the same packet sealed is taken.
        WSPacket said(WSAction::error, WSPacket::Payload{{"message", "disk full"}});
        mac->send(said);
        pump();
        // Being plain is the one thing wrong with this packet; the sealed copy below has the same
        // content and is shown.
        EXPECT_FALSE(phone->errorMessage.has_value());
        auto inner = macKey.encrypt(asBytes(said.encode()));
        mac->send(WSPacket(WSAction::e2eEncrypted, WSPacket::Payload{{"data", base64Encode(*inner)}}));
        ASSERT_TRUE(until([&] { return phone->errorMessage.has_value(); }));
        EXPECT_EQ(*phone->errorMessage, "disk full");
    }
}

TEST_F(ConnectionManagerRelayTest, MessagesOverTheirLimitAreDroppedAndTheLinkStays) {
    linkUp();
    E2ECrypto macKey;
    openSession(macKey);
    ASSERT_TRUE(until([&] { return phone->isReady(); }));
    std::vector<std::size_t> frames;
    phone->onStreamFrameReceived = [&](const Bytes& frame) { frames.push_back(frame.size()); };
    // Builds a binary message from the four-byte tag "H264" and the sealed fill, so `bytes` of
    // content make 4 + bytes + 28 on the wire.
    auto frame = [&](std::size_t bytes, char fill) {
        return "H264" + std::string(asText(*macKey.encrypt(asBytes(std::string(bytes, fill)))));
    };
    // A whole data message of 4 MiB is delivered.
    mac->sendBinary(frame(PhoneSocket::kMaxMessageBytes - 4 - E2ECrypto::kMinSealedSize, 'x'));
    ASSERT_TRUE(until([&] { return frames.size() == 1; }));
    // The delivered frame keeps its tag and loses the nonce and the authentication tag, so it is
    // smaller than the message by the sealing overhead.
    EXPECT_EQ(frames[0], PhoneSocket::kMaxMessageBytes - E2ECrypto::kMinSealedSize);
    // One byte more is dropped, and the frame behind it arrives.
    ASSERT_EQ(relay.sendOversizeToPhones(PhoneSocket::kMaxMessageBytes + 1), 1u);
    mac->sendBinary(frame(16, 'y'));
    ASSERT_TRUE(until([&] { return frames.size() == 2; }));
    // Four bytes of tag and 16 of content.
    EXPECT_EQ(frames[1], 20u);
    // A packet over 1 MiB is no packet; the one behind it arrives.
    auto big =
        WSPacket(WSAction::openclawStatus,
                 WSPacket::Payload{{"installed", "true"}, {"pad", std::string(std::size_t(WSPacket::kMaxBytes), 'p')}});
    // Set by a notice sent after the packets that must be ignored. Once it is heard those have
    // been passed over, so the negative checks below mean something.
    bool heard = false;
    phone->addPacketListener(
        "behind", [&](const WSPacket& packet) { heard = heard || packet.action() == WSAction::relayNoClients; });
    // The padding alone is as long as the limit, so the encoded packet is sure to exceed it.
    mac->sendText(big.encode());
    // Plain from the relay only its own notices are heard at all.
    mac->send(WSPacket(WSAction::workspaceScanResult, WSPacket::Payload{{"git_missing", "true"}}));
    mac->send(WSPacket(WSAction::relayNoClients));
    ASSERT_TRUE(until([&] { return heard; }));
    EXPECT_FALSE(phone->openclawAvailable);
    EXPECT_FALSE(phone->gitMissingOnMac);
    EXPECT_TRUE(phone->isConnected);
}

TEST_F(ConnectionManagerRelayTest, ASilentLinkIsLostTwentySecondsAfterItsUnansweredPing) {
    linkUp();
    // Counts the pings that have left the phone, as seen in what the relay passed along.
    auto pings = [&] {
        auto sent = phonePassages();
        return std::count_if(sent.begin(), sent.end(), [](auto& p) { return p.action() == WSAction::ping; });
    };
    advance(10s);
    ASSERT_TRUE(until([&] { return pings() == 1; }));
    advance(10s);
    pump();
    EXPECT_EQ(pings(), 1);  // one ping outstanding at a time
    EXPECT_TRUE(phone->isConnected);
    // 30 s after the start: the ping went out at 10 s, was still awaited at 20 s, and is now 20 s
    // without an answer.
    advance(10s);
    EXPECT_FALSE(phone->isConnected);
    EXPECT_TRUE(phone->isReconnecting);
    // The attempt is counted when its wait begins, not when it connects.
    EXPECT_EQ(phone->reconnectAttempts(), 1);
}

TEST_F(ConnectionManagerRelayTest, ReconnectsBackOffByTwoSecondsAndStartOverAfterASuccess) {
    linkUp();
    relay.goDown();
    ASSERT_TRUE(until([&] { return phone->reconnectAttempts() == 1; }));
    EXPECT_FALSE(phone->isConnected);
    EXPECT_TRUE(phone->isReconnecting);
    // Each attempt fails at once against a relay that is gone.
    auto attemptAfter = [&](Clock::Duration delay) {
        // Stops 1 ms short of the delay and checks that nothing has happened, then adds the last
        // millisecond. This pins the delay from both sides, while the clock moves by exactly
        // `delay`.
        auto before = phone->reconnectAttempts();
        advance(delay - 1ms);
        pump(20ms);
        EXPECT_EQ(phone->reconnectAttempts(), before) << "early";
        advance(1ms);
    };
    // The loss itself counted as attempt 1 and waits 2 s. Its failure makes attempt 2, which waits
    // 4 s, and the next failure makes attempt 3, which waits 6 s.
    for (auto delay : {2s, 4s}) {
        auto before = phone->reconnectAttempts();
        attemptAfter(delay);
        ASSERT_TRUE(until([&] { return phone->reconnectAttempts() == before + 1; })) << delay.count();
    }
    EXPECT_EQ(phone->reconnectAttempts(), 3);
    // The relay returns while the third wait is running, so the attempt at its end is the first
    // that can succeed. The Mac's login went with the old relay, so it logs in again.
    relay.comeBack();
    mac = logIn();
    attemptAfter(6s);
    ASSERT_TRUE(until([&] { return phone->isConnected; }));
    // A success sets the count back to zero, which is why the next outage starts again with a 2 s
    // wait.
    EXPECT_EQ(phone->reconnectAttempts(), 0);

    relay.goDown();
    ASSERT_TRUE(until([&] { return phone->reconnectAttempts() == 1; }));
    attemptAfter(2s);
    ASSERT_TRUE(until([&] { return phone->reconnectAttempts() == 2; }));
    // Disconnecting while a reconnect waits: it never comes.
    phone->disconnect();
    EXPECT_FALSE(phone->isReconnecting);
    // The count of timers shows that the wait was cancelled and not just ignored.
    EXPECT_EQ(clock->pendingTimers(), 0u);

    std::vector<long> delays;
    for (std::int64_t attempt : {1, 2, 29, 30, 31, 1000}) {
        delays.push_back(
            std::chrono::duration_cast<std::chrono::seconds>(ConnectionManager::reconnectDelay(attempt)).count());
    }
    // Two seconds per attempt with a ceiling of 60: attempt 29 gives 58, 30 reaches the ceiling,
    // and 31 and 1000 stay there.
    EXPECT_EQ(delays, (std::vector<long>{2, 4, 58, 60, 60, 60}));
}

TEST_F(ConnectionManagerRelayTest, ALanHostThatDoesNotAnswerGivesWayToTheRelayAfterThreeSeconds) {
    bexil::testing::SilentTcpListener silent;
    phone->connect("127.0.0.1", silent.port(), token);
    // The connection has to be accepted before the clock moves, so that what runs out is the wait
    // for an answer and not the connecting itself.
    ASSERT_TRUE(until([&] { return silent.accepted() == 1; }));
    advance(ConnectionManager::kLanFallback - 1ms);
    pump();
    // One millisecond before the fallback the relay must not have been contacted.
    EXPECT_EQ(relay.acceptedClientLogins(), 0u);
    advance(1ms);
    ASSERT_TRUE(until([&] { return phone->isConnected; }));
    EXPECT_EQ(phone->connectionMode, ConnectionMode::relay);
    EXPECT_EQ(relay.acceptedClientLogins(), 1u);
}

TEST_F(ConnectionManagerRelayTest, ARelayURLMustBeSecureUnlessItIsThisMachine) {
    // In order: an unencrypted scheme to a host elsewhere, a scheme that is not a WebSocket one
    // even on this machine, text that is no URL, and a secure URL without a host.
    for (std::string url : {"ws://relay.example.com/ws", "http://127.0.0.1:1/ws", "not a url", "wss:///ws"}) {
        // A client of its own for each URL, because the address is fixed when the client is
        // created.
        auto client = ConnectionManager::create({io.get_executor(), clock, keychain, url, nullptr, nullptr});
        client->connect(std::nullopt, 8642, token);
        ASSERT_TRUE(until([&] { return client->errorMessage.has_value(); })) << url;
        EXPECT_EQ(*client->errorMessage, "Invalid relay URL") << url;
        EXPECT_FALSE(client->isConnecting()) << url;
        EXPECT_EQ(client->connectionMode, ConnectionMode::disconnected) << url;
    }
    // Neither accepted nor refused: none of these clients got as far as a login.
    EXPECT_EQ(relay.acceptedClientLogins() + relay.refusedClientLogins(), 0u);
}

TEST_F(ConnectionManagerRelayTest, AMacThatCannotProveItselfGetsNothingAndThePhoneSaysWhy) {
    struct Case {
        const char* name;
        Verdict verdict;
        std::string_view said;
    };
    for (const auto& c : std::vector<Case>{
             {"a proof by another secret", Verdict::byAnotherSecret, ConnectionManager::kDaemonUnproven},
             {"a proof recorded in another session", Verdict::recordedFromAnotherSession,
              ConnectionManager::kDaemonUnproven},
             {"no proof at all", Verdict::none, "The computer behind the relay did not answer the phone's proof"},
         }) {
        SCOPED_TRACE(c.name);
        // A session proven once, so a daemon proof of an earlier session exists.
        if (lastDaemonProof.empty()) {
            // Runs in the first round alone, since lastDaemonProof is filled from then on. The
            // second case then replays the proof that would have fitted the first case's session.
            linkUp();
            E2ECrypto earlier;
            openSession(earlier);
            ASSERT_TRUE(until([&] { return phone->isReady(); }));
            phone->disconnect();
            phone->usePairingToken(kPairingToken);
        }
        linkUp();
        E2ECrypto macKey;
        // Asked before the verdict: held, never sent, and told it was not.
        WSPacket request(WSAction::terminalCreate, WSPacket::Payload{{"path", "~"}});
        std::optional<WSPacket> told;
        // Waits for a packet with the request's own id, which is how the sender learns that the
        // request was not sent.
        phone->addPacketListener("told", [&](const WSPacket& packet) {
            if (packet.id() == request.id()) told = packet;
        });
        phone->send(request);
        openSession(macKey, c.verdict);
        // Nothing arrives in this case, so the phone's own timeout has to end the wait.
        if (c.verdict == Verdict::none) advance(ConnectionManager::kDaemonProofTimeout);
        ASSERT_TRUE(until([&] { return phone->errorMessage.has_value(); }));
        EXPECT_EQ(*phone->errorMessage, c.said);
        EXPECT_FALSE(phone->isReady());
        // The key exchange had succeeded, so a key was in place; a failed proof must throw it
        // away.
        EXPECT_FALSE(phone->e2e.isEstablished());
        ASSERT_TRUE(until([&] { return told.has_value(); }));
        EXPECT_EQ(told->action(), WSAction::error);
        // Nothing sealed but the proof left the phone.
        pump();
        // An envelope repeats the id of the packet in it, so comparing ids would also catch the
        // request in sealed form.
        for (auto& packet : phonePassages()) EXPECT_NE(packet.id(), request.id());
        while (auto packet = mac->nextPacket(1ms)) EXPECT_NE(packet->action(), WSAction::e2eEncrypted);
        // The listener refers to `request` and `told`, which end with this round, so it has to be
        // gone before they are.
        phone->removePacketListener("told");
        phone->disconnect();
    }
}

TEST_F(ConnectionManagerRelayTest, ARecordedEnvelopeIsTakenOnceAndOneSealedOutsideTheHorizonNever) {
    linkUp();
    E2ECrypto macKey;
    openSession(macKey);
    ASSERT_TRUE(until([&] { return phone->isReady(); }));
    // Kept in a variable so that the very same envelope can be sent twice; sealing the packet
    // again would give a new nonce.
    auto said = sealed(macKey, WSPacket(WSAction::error, WSPacket::Payload{{"message", "disk full"}}));
    mac->send(said);
    ASSERT_TRUE(until([&] { return phone->errorMessage.has_value(); }));
    // The relay plays the envelope back, after more than the old window held.
    for (int i = 0; i < 4100; ++i) mac->send(sealed(macKey, WSPacket(WSAction::pong)));
    // Cleared so that a second showing of "disk full" would be noticed.
    phone->errorMessage.reset();
    ASSERT_EQ(relay.sendTextToPhones(said.encode()), 1u);
    // Sealed with the session's key, but ten minutes ago.
    auto old = WSPacket::decode(R"({"id":")" + newUuidText() +
                                R"(","action":"error","payload":{"message":"old news"},"timestamp":")" +
                                formatInternetDateTime(clock->wallNow() - 10min) + R"("})");
    // The envelope is new and opens with the session's key, so the age of the timestamp inside is
    // what rules it out.
    mac->send(sealed(macKey, old));
    // What comes behind both is taken.
    mac->send(sealed(macKey, WSPacket(WSAction::error, WSPacket::Payload{{"message", "behind"}})));
    ASSERT_TRUE(until([&] { return phone->errorMessage.has_value(); }));
    // Sent last, so its arrival shows that the phone has gone past the replay and the old packet
    // and still takes new ones.
    EXPECT_EQ(*phone->errorMessage, "behind");
}

TEST_F(ConnectionManagerRelayTest, OnlyFramesSealedUnderAProvenSessionReachTheApp) {
    std::vector<Bytes> frames, screenshots;
    phone->onStreamFrameReceived = [&](const Bytes& frame) { frames.push_back(frame); };
    phone->onScreenshotReceived = [&](const Bytes& shot) { screenshots.push_back(shot); };
    linkUp();
    E2ECrypto macKey;
    // Before any session, plain frames from the relay.
    mac->sendBinary("H264" + std::string(64, 'p'));
    mac->sendBinary("SCRN" + std::string(64, 'p'));
    // A tag that is neither a stream frame nor a screenshot.
    mac->sendBinary("JUNK" + std::string(64, 'p'));
    // Leaves the phone with a session key but without the Mac's proof, the state in which sealed
    // frames must still be held back.
    openSession(macKey, Verdict::none);
    // Sealed, but before the Mac has proven itself.
    mac->sendBinary("H264" + std::string(asText(*macKey.encrypt(asBytes("early")))));
    pump();
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(screenshots.empty());
    phone->disconnect();

    linkUp();
    // macKey gets a new key pair here, so what it seals from now on belongs to this second
    // session.
    openSession(macKey);
    ASSERT_TRUE(until([&] { return phone->isReady(); }));
    // Even in a ready session a frame that is not sealed is dropped.
    mac->sendBinary("H264" + std::string(64, 'p'));
    E2ECrypto other;
    // Combines the Mac's public key with a private key the phone has never met, so this session
    // key differs from the phone's and the frame below does not open.
    other.deriveSharedSecret(macKey.publicKeyBase64());
    mac->sendBinary("H264" + std::string(asText(*other.encrypt(asBytes("other key")))));
    mac->sendBinary("H264" + std::string(asText(*macKey.encrypt(asBytes("frame")))));
    mac->sendBinary("SCRN" + std::string(asText(*macKey.encrypt(asBytes("shot")))));
    // The screenshot was sent last, so once it is here the frames before it have been dealt with
    // and their count is final.
    ASSERT_TRUE(until([&] { return !screenshots.empty(); }));
    ASSERT_EQ(frames.size(), 1u);
    // A stream frame is handed on with its tag in front, a screenshot without it.
    EXPECT_EQ(asText(frames[0]), "H264frame");
    EXPECT_EQ(asText(screenshots[0]), "shot");
}

}  // namespace
}  // namespace bexil::phone::testing
