// The phone's client against `bexil --headless` as a real process, on the
// LAN and through the stand-in relay.
#include <algorithm>
#include <atomic>
#include <map>

#include "daemon/core/TLSCertificateManager.hpp"
#include "shared/crypto/KeyAnswerSignature.hpp"
#include "shared/phone/RelayPhoneIdentity.hpp"
#include "shared/phone/PhoneFixtures.hpp"
#include "shared/util/Base64.hpp"

namespace bexil::phone::testing {
namespace {

class ConnectionManagerTest : public DaemonFixture {};

TEST_F(ConnectionManagerTest, LanTrustsTheFirstCertificatePinsItAndSpeaksPlain) {
    phone->connect("127.0.0.1", lanPort, token);
    ASSERT_TRUE(until([&] { return phone->isConnected && phone->e2e.isEstablished(); }));
    EXPECT_EQ(phone->connectionMode, ConnectionMode::lan);
    EXPECT_TRUE(phone->isReady());
    EXPECT_FALSE(phone->errorMessage.has_value());
    EXPECT_EQ(phone->loadPin("127.0.0.1"), fingerprint);
    EXPECT_EQ(phone->pinnedFingerprint, fingerprint);
    // Another host text for the same daemon has a pin of its own.
    EXPECT_FALSE(phone->loadPin("localhost").has_value());

    auto answer = ask(WSPacket(WSAction::ultracontextStatus));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->action(), WSAction::ultracontextStatus);
    EXPECT_EQ(answer->value("status"), "active");
    // Nothing of the LAN link went through the relay.
    EXPECT_TRUE(phonePassages().empty());

    // The pin holds for the next link to the same daemon.
    phone->disconnect();
    phone->connect("127.0.0.1", lanPort, token);
    ASSERT_TRUE(until([&] { return phone->isConnected && phone->e2e.isEstablished(); }));
    EXPECT_EQ(phone->connectionMode, ConnectionMode::lan);
}

TEST_F(ConnectionManagerTest, AChangedCertificateIsRefusedAndTheRelayCannotStandInForThePin) {
    const std::string stale(95, 'a');
    CertificatePins(keychain).savePin(stale, "127.0.0.1");
    phone->connect("127.0.0.1", lanPort, token);
    // At once: the fallback timer of 3 s never runs in virtual time here.
    ASSERT_TRUE(until([&] { return relay.acceptedClientLogins() == 1; }));
    EXPECT_EQ(phone->connectionMode, ConnectionMode::relay);
    // The daemon's key comes with its real certificate, which is not the
    // pinned one: the relay cannot vouch for it.
    ASSERT_TRUE(until([&] { return phone->errorMessage.has_value(); }));
    EXPECT_EQ(*phone->errorMessage, ConnectionManager::kRejected);
    EXPECT_FALSE(phone->isConnected);
    EXPECT_FALSE(phone->e2e.isEstablished());
    EXPECT_EQ(phone->loadPin("127.0.0.1"), stale);
}

TEST_F(ConnectionManagerTest, TheDaemonsAuthFailureEndsTheLinkWithoutReconnecting) {
    phone->connect("127.0.0.1", lanPort, "not-a-token");
    ASSERT_TRUE(until([&] { return phone->errorMessage.has_value(); }));
    EXPECT_EQ(*phone->errorMessage, "authentication failed");
    EXPECT_FALSE(phone->isConnected);
    EXPECT_EQ(phone->connectionMode, ConnectionMode::disconnected);
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST_F(ConnectionManagerTest, ThroughTheRelayEverythingButTheKeyExchangeIsSealed) {
    phone->connect(std::nullopt, lanPort, token);
    ASSERT_TRUE(until([&] { return phone->isConnected; }));
    EXPECT_EQ(phone->connectionMode, ConnectionMode::relay);
    // Before the session is proven a request waits, and is never sent plain.
    WSPacket early(WSAction::ultracontextStatus);
    std::optional<WSPacket> earlyAnswer;
    phone->addPacketListener("early", [&](const WSPacket& packet) {
        if (packet.id() == early.id()) earlyAnswer = packet;
    });
    phone->send(early);
    ASSERT_TRUE(until([&] { return phone->isReady() && earlyAnswer.has_value(); }));
    EXPECT_EQ(earlyAnswer->value("status"), "active");

    WSPacket request(WSAction::ultracontextStatus);
    auto answer = ask(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("status"), "active");
    // The ping goes plain; its sealed answer measures the link.
    phone->latency = -1;
    advance(ConnectionManager::kPingPeriod);
    ASSERT_TRUE(until([&] { return phone->latency >= 0; }));

    auto fromPhone = phonePassages();
    std::vector<WSAction> actions;
    for (auto& packet : fromPhone) actions.push_back(packet.action());
    // The key exchange, the phone's sealed proof, the request that waited
    // for the daemon's proof, the request, the ping.
    EXPECT_EQ(actions, (std::vector<WSAction>{WSAction::e2eKeyExchange, WSAction::e2eEncrypted, WSAction::e2eEncrypted,
                                              WSAction::e2eEncrypted, WSAction::ping}));
    ASSERT_EQ(fromPhone.size(), 5u);
    EXPECT_EQ(fromPhone[2].id(), early.id());
    EXPECT_EQ(fromPhone[3].id(), request.id());
    EXPECT_EQ(fromPhone[3].payload()->size(), 1u);
    // What the daemon sent after its key answer came sealed.
    bool keyAnswered = false;
    for (auto& passage : relay.passages()) {
        if (passage.from != StandinRelay::Role::machine || passage.binary) continue;
        auto packet = WSPacket::decode(passage.data);
        if (keyAnswered) {
            EXPECT_EQ(packet.action(), WSAction::e2eEncrypted) << passage.data;
        }
        keyAnswered = keyAnswered || packet.action() == WSAction::e2eKeyExchangeResponse;
    }
    EXPECT_TRUE(keyAnswered);
}

TEST_F(ConnectionManagerTest, ARelayThatAnswersInTheDaemonsPlaceIsRefused) {
    // The relay keeps the phone's key exchange from the daemon and answers
    // it with keys of its own: a session key, a certificate that signs it,
    // and a machine key that is not the published one.
    TempFolder relayTls{"bexil-relay-tls"};
    TLSCertificateManager relayCertificates(relayTls.path(), "relay");
    StandinMachineKey relayMachineKey;
    E2ECrypto relayKey;
    std::atomic<int> answered{0};
    relay.setStandIn([&](const std::string& text) -> std::optional<std::string> {
        auto packet = WSPacket::decode(text);
        if (packet.action() != WSAction::e2eKeyExchange) return std::nullopt;
        auto key = relayKey.publicKeyBase64();
        auto signedText = keyAnswerSignedText(*packet.value("e2ePublicKey"), key);
        ++answered;
        return WSPacket(
                   WSAction::e2eKeyExchangeResponse,
                   WSPacket::Payload{{"e2ePublicKey", key},
                                     {"e2eKeySignature", base64Encode(*relayCertificates.sign(asBytes(key)))},
                                     {"tlsCertificate", base64Encode(*relayCertificates.certificateDER())},
                                     {"machineKeySignature", base64Encode(relayMachineKey.sign(asBytes(signedText)))}},
                   packet.id())
            .encode();
    });
    phone->connect(std::nullopt, lanPort, token);
    ASSERT_TRUE(until([&] { return phone->errorMessage.has_value(); }));
    EXPECT_EQ(answered.load(), 1);
    EXPECT_EQ(*phone->errorMessage, ConnectionManager::kRejected);
    EXPECT_FALSE(phone->isConnected);
    EXPECT_FALSE(phone->e2e.isEstablished());
    // Nothing of the phone's reached the daemon but its login to the relay.
    EXPECT_TRUE(phonePassages().empty());

    // The same phone through an honest relay.
    relay.setStandIn({});
    phone->connect(std::nullopt, lanPort, token);
    ASSERT_TRUE(until([&] { return phone->isReady(); }));
    auto answer = ask(WSPacket(WSAction::ultracontextStatus));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("status"), "active");
}

TEST_F(ConnectionManagerTest, ARelayThatOpensASessionOfItsOwnRunsNothing) {
    auto marker = root / "home" / "ran";
    auto count = [](const std::string& text, const std::string& part) {
        std::size_t found = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
        return found;
    };
    std::size_t refusals = 0;
    struct Case {
        const char* name;
        std::optional<std::string> proof;
    };
    // The daemon's own token, as the relay saw it in the daemon's login frame.
    const std::string daemonToken(relay.lastMachineAuthFrame()->at("token").as_string());
    // The token every phone logs in to the relay with.
    for (const auto& c : std::vector<Case>{
             {"no proof", std::nullopt}, {"the daemon's own token", daemonToken}, {"the phone's own token", token}}) {
        SCOPED_TRACE(c.name);
        E2ECrypto relayKey;
        auto before = relay.passages().size();
        relay.sendTextToMachines(
            WSPacket(WSAction::e2eKeyExchange, WSPacket::Payload{{"e2ePublicKey", relayKey.publicKeyBase64()}})
                .encode());
        // The daemon's answers, as the relay forwards them.
        auto fromDaemon = [&](std::size_t from) {
            std::vector<WSPacket> packets;
            auto all = relay.passages();
            for (std::size_t i = from; i < all.size(); ++i)
                if (all[i].from == StandinRelay::Role::machine && !all[i].binary)
                    packets.push_back(WSPacket::decode(all[i].data));
            return packets;
        };
        std::optional<WSPacket> keyAnswer;
        ASSERT_TRUE(relay.waitFor(
            [&] {
                for (auto& packet : fromDaemon(before))
                    if (packet.action() == WSAction::e2eKeyExchangeResponse) keyAnswer = packet;
                return keyAnswer.has_value();
            },
            20s));
        ASSERT_TRUE(relayKey.deriveSharedSecret(*keyAnswer->value("e2ePublicKey")));
        auto seal = [&](const WSPacket& packet) {
            auto sealed = relayKey.encrypt(asBytes(packet.encode()));
            return WSPacket(WSAction::e2eEncrypted, WSPacket::Payload{{"data", base64Encode(*sealed)}}, packet.id())
                .encode();
        };
        if (c.proof) relay.sendTextToMachines(seal(WSPacket(WSAction::auth, WSPacket::Payload{{"token", *c.proof}})));
        relay.sendTextToMachines(seal(WSPacket(WSAction::terminalCreate, WSPacket::Payload{{"path", "~"}})));
        relay.sendTextToMachines(
            seal(WSPacket(WSAction::terminalInput,
                          WSPacket::Payload{{"sessionId", "any"}, {"input", "id > " + marker.string() + "\n"}})));
        // What the daemon seals for the relay's key is its refusal, and no more.
        std::vector<WSAction> opened;
        ASSERT_TRUE(relay.waitFor(
            [&] {
                opened.clear();
                for (auto& packet : fromDaemon(before)) {
                    if (packet.action() != WSAction::e2eEncrypted) continue;
                    if (auto plain = relayKey.decrypt(*base64Decode(*packet.value("data"))))
                        opened.push_back(WSPacket::decode(asText(*plain)).action());
                }
                return !opened.empty();
            },
            20s));
        EXPECT_EQ(opened, std::vector<WSAction>{WSAction::authFail});
        ++refusals;
        EXPECT_TRUE(
            until([&] { return count(daemon->errorText(), "e2eKeyExchange: relay session refused") == refusals; }, 20s))
            << daemon->errorText();
    }
    EXPECT_FALSE(std::filesystem::exists(marker));

    // The phone's own sign-in still opens a session through the same relay.
    phone->connect(std::nullopt, lanPort, token);
    ASSERT_TRUE(until([&] { return phone->isReady(); }));
    auto answer = ask(WSPacket(WSAction::ultracontextStatus));
    ASSERT_TRUE(answer);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ConnectionManagerTest, APhoneProvesItsFirstSessionByThePairingAndLaterOnesByItsOwnSecret) {
    // A phone that typed the code, in lower case with a space.
    std::string typed = connectionCode;
    for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    typed.replace(typed.find('-'), 1, " ");
    phone->usePairingCode(typed);
    phone->connect(std::nullopt, lanPort, token);
    ASSERT_TRUE(until([&] { return phone->isReady(); })) << daemon->errorText();
    ASSERT_TRUE(ask(WSPacket(WSAction::ultracontextStatus)));
    EXPECT_TRUE(RelayPhoneIdentity(keychain).load().has_value());

    // The next session, with no pairing at hand: the phone's own secret.
    phone->disconnect();
    phone->connect(std::nullopt, lanPort, token);
    ASSERT_TRUE(until([&] { return phone->isReady(); })) << daemon->errorText();
    ASSERT_TRUE(ask(WSPacket(WSAction::ultracontextStatus)));
    phone->disconnect();

    // The pairing proved one session: another phone that scanned it later,
    // and one with nothing at all, are refused and told what to do.
    for (bool scanned : {true, false}) {
        SCOPED_TRACE(scanned);
        auto other = makePhone(std::make_shared<MemoryKeychain>());
        if (scanned) other->usePairingToken(pairingToken);
        other->connect(std::nullopt, lanPort, token);
        ASSERT_TRUE(until([&] { return other->errorMessage.has_value(); })) << daemon->errorText();
        EXPECT_EQ(*other->errorMessage, "scan the pairing code on this computer, or connect once on the same network");
        EXPECT_FALSE(other->isReady());
        EXPECT_FALSE(other->e2e.isEstablished());
        other->disconnect();
    }
}

TEST_F(ConnectionManagerTest, APhoneSignedInOnTheLanComesThroughTheRelayWithoutAPairing) {
    auto own = std::make_shared<MemoryKeychain>();
    auto lanPhone = makePhone(own);
    lanPhone->connect("127.0.0.1", lanPort, token);
    // Its LAN sign-in answer carries the secret for the relay.
    ASSERT_TRUE(until([&] { return RelayPhoneIdentity(own).load().has_value(); }));
    lanPhone->disconnect();
    lanPhone->connect(std::nullopt, lanPort, token);
    ASSERT_TRUE(until([&] { return lanPhone->isReady(); })) << daemon->errorText();
    EXPECT_EQ(lanPhone->connectionMode, ConnectionMode::relay);
    std::optional<WSPacket> answer;
    WSPacket request(WSAction::ultracontextStatus);
    lanPhone->addPacketListener("answer", [&](const WSPacket& packet) {
        if (packet.id() == request.id()) answer = packet;
    });
    lanPhone->send(request);
    ASSERT_TRUE(until([&] { return answer.has_value(); }));
    lanPhone->disconnect();
}

TEST_F(ConnectionManagerTest, ARelayPhoneGetsBackToWorkByItselfAfterTheDaemonRestarts) {
    phone->connect(std::nullopt, lanPort, token);
    ASSERT_TRUE(until([&] { return phone->isReady(); })) << daemon->errorText();
    ASSERT_TRUE(ask(WSPacket(WSAction::ultracontextStatus)));

    std::map<std::string, WSPacket> heard;
    phone->addPacketListener("heard", [&](const WSPacket& packet) { heard.emplace(packet.id(), packet); });
    // Stopped, then killed: each time a request sealed before the phone
    // hears of it goes out under a key the computer no longer holds.
    for (auto how : {ProcessSignal::terminate, ProcessSignal::kill}) {
        SCOPED_TRACE(how == ProcessSignal::kill ? "killed" : "stopped");
        ASSERT_TRUE(phone->isReady());
        daemon->signal(how);
        ASSERT_TRUE(daemon->waitForExit(bexil::testing::scaled(20s)));
        // The phone has not heard yet: both go out sealed with the old key.
        WSPacket reading(WSAction::ultracontextStatus);
        WSPacket acting(WSAction::processKill, WSPacket::Payload{{"pid", "999999999"}});
        phone->send(reading);
        phone->send(acting);
        ASSERT_TRUE(until([&] { return !phone->isReady(); }));
        // Asked while the computer is away: it waits for the new session.
        WSPacket meanwhile(WSAction::ultracontextStatus);
        phone->send(meanwhile);

        startDaemon();
        ASSERT_FALSE(HasFatalFailure());
        // Working again within five seconds of the computer's return, with
        // the phone's own secret: what only reads is sent again and
        // answered, what acts is reported to the app, none left waiting.
        ASSERT_TRUE(until(
            [&] {
                return phone->isReady() && heard.count(meanwhile.id()) && heard.count(reading.id()) &&
                       heard.count(acting.id());
            },
            bexil::testing::scaled(5s)))
            << daemon->errorText();
        EXPECT_EQ(heard.at(meanwhile.id()).value("status"), "active");
        EXPECT_EQ(heard.at(reading.id()).action(), WSAction::ultracontextStatus);
        EXPECT_EQ(heard.at(reading.id()).value("status"), "active");
        EXPECT_EQ(heard.at(acting.id()).action(), WSAction::error);
        EXPECT_EQ(heard.at(acting.id()).value("message"), ConnectionManager::kLostToRestart);
        ASSERT_TRUE(ask(WSPacket(WSAction::ultracontextStatus)));
    }
    phone->removePacketListener("heard");
}

TEST_F(ConnectionManagerTest, LanPingsEveryTenSecondsAndMeasuresLatency) {
    phone->connect("127.0.0.1", lanPort, token);
    ASSERT_TRUE(until([&] { return phone->isConnected && phone->e2e.isEstablished(); }));
    for (int tick = 0; tick < 3; ++tick) {
        phone->latency = -1;
        advance(ConnectionManager::kPingPeriod);
        ASSERT_TRUE(until([&] { return phone->latency >= 0; })) << tick;
        EXPECT_TRUE(phone->isConnected);
    }
    EXPECT_EQ(phone->reconnectAttempts(), 0);
    EXPECT_FALSE(phone->isReconnecting);
}

}  // namespace
}  // namespace bexil::phone::testing
