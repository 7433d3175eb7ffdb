// The relay's end-to-end session as the phone behind the stand-in relay
// sees it, with a LAN phone on the daemon's own TLS server beside it.
#include <deque>
#include <future>

#include "daemon/core/LifecycleFixture.hpp"
#include "daemon/core/WebSocketServer.hpp"
#include "shared/crypto/E2ECrypto.hpp"
#include "shared/crypto/RelaySessionProof.hpp"
#include "shared/util/Base64.hpp"
#include "shared/util/DateFormats.hpp"
#include "shared/util/Uuid.hpp"
#include "support/Eventually.hpp"
#include "support/TempFolder.hpp"
#include "support/TlsWsClient.hpp"

namespace bexil {
namespace {

using namespace std::chrono_literals;
using testing::DaemonHarness;
using testing::LifecycleTest;
using testing::StandinRelay;
using testing::StandinRelayPeer;

class DaemonRelaySessionTest : public LifecycleTest {
protected:
    // A started daemon with a LAN server that has shown a pairing, and a
    // phone behind the relay whose first session that pairing proved.
    void SetUp() override {
        LifecycleTest::SetUp();
        certificates = std::make_shared<TLSCertificateManager>(dir / "tls", "test-mac");
        makeDaemon(Relay::real);
        // The phone's own sign-in, not the daemon's.
        phoneToken = backend.signIn("owner@standin.test", "correct horse").accessToken;
        phone = StandinRelayPeer::phone(relay->url(), phoneToken);
        ASSERT_TRUE(relay->waitFor([&] { return relay->acceptedClientLogins() == 1; }));
        h->run(daemon().start());
        h->runUntil([&] { return logged("Relay connected"); });
        ASSERT_NE(daemon().connections().wsServer()->port(), 0) << daemon().state().debugLog();
        ASSERT_EQ(WSPacket::decode(receive(1)[0].data).action(), WSAction::relayMachineOnline);

        daemon().notePairingCreated(std::string(kPairingToken), std::string(kConnectionCode));
        auto verdict = openSession(*phone, phoneKey, asBytes(kPairingToken));
        ASSERT_EQ(verdict.action(), WSAction::authSuccess);
        ASSERT_TRUE(verdict.value("phoneId") && verdict.value("phoneSecret"));
        phoneId = *verdict.value("phoneId");
        phoneSecret = *base64Decode(*verdict.value("phoneSecret"));
        auto greeting = receive(2);
        ASSERT_EQ(DaemonHarness::open(phoneKey, WSPacket::decode(greeting[0].data)).action(), WSAction::agentsDetected);
    }

    // A key exchange through `via`, then the phone's proof by `secret`
    // (with `id` for a phone's own secret): the daemon's verdict, opened.
    // `proof` replaces the MAC when given.
    WSPacket openSession(StandinRelayPeer& via, E2ECrypto& key, ByteView secret, std::optional<std::string> id = {},
                         std::optional<std::string> proof = {}, std::optional<std::string> token = {}) {
        via.send(WSPacket(WSAction::e2eKeyExchange, WSPacket::Payload{{"e2ePublicKey", key.publicKeyBase64()}}));
        auto answer = next(WSAction::e2eKeyExchangeResponse);
        daemonKey = std::string(answer.value("e2ePublicKey").value_or(""));
        EXPECT_TRUE(key.deriveSharedSecret(daemonKey));
        WSPacket::Payload payload{{"token", token.value_or(phoneToken)}};
        lastProof = proof.value_or(
            RelaySessionProof::macBase64(RelaySessionProof::Side::phone, secret, key.publicKeyBase64(), daemonKey));
        payload.emplace("proof", lastProof);
        if (id) payload.emplace("phoneId", *id);
        via.send(DaemonHarness::seal(key, WSPacket(WSAction::auth, std::move(payload))));
        auto verdict = DaemonHarness::open(key, next(WSAction::e2eEncrypted));
        if (verdict.action() == WSAction::authSuccess) {
            EXPECT_TRUE(RelaySessionProof::matches(*verdict.value("proof"), RelaySessionProof::Side::daemon, secret,
                                                   key.publicKeyBase64(), daemonKey));
        }
        return verdict;
    }

    static constexpr std::string_view kPairingToken = "3f9c1d2e8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d";
    static constexpr std::string_view kConnectionCode = "K7QM-4XPD-9WRT";

    // The next packet with that action the phone receives; the relay's own
    // notices on the way are passed over.
    WSPacket next(WSAction action) {
        for (;;) {
            auto messages = receive(1);
            auto packet = WSPacket::decode(messages[0].data);
            // What came with it waits for the next read.
            surplus.insert(surplus.begin(), messages.begin() + 1, messages.end());
            if (packet.action() == action) return packet;
        }
    }

    // Pumps the daemon until the phone has received `count` messages.
    std::vector<StandinRelayPeer::Message> receive(std::size_t count) {
        std::vector<StandinRelayPeer::Message> messages(surplus.begin(), surplus.end());
        surplus.clear();
        h->runUntil([&] {
            while (auto message = phone->next(0ms)) messages.push_back(*message);
            return messages.size() >= count;
        });
        return messages;
    }

    // Everything the phone receives while the daemon is pumped for `span`.
    std::vector<StandinRelayPeer::Message> collect(std::chrono::milliseconds span) {
        std::vector<StandinRelayPeer::Message> messages;
        auto deadline = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < deadline) {
            h->pump();
            while (auto message = phone->next(1ms)) messages.push_back(*message);
        }
        return messages;
    }

    // Runs a blocking LAN client step on its own thread while the daemon is
    // pumped here.
    template <class Fn>
    auto whilePumping(Fn fn) {
        auto result = std::async(std::launch::async, std::move(fn));
        h->runUntil([&] { return result.wait_for(0s) == std::future_status::ready; });
        return result.get();
    }

    // Signs `lanPhone` in on the LAN with the owner's token and `key`,
    // while the daemon is pumped; its answer.
    std::optional<WSPacket> signInOnLan(testing::TlsWsClient& lanPhone, const E2ECrypto& key) {
        auto port = daemon().connections().wsServer()->port();
        return whilePumping([&] {
            lanPhone.connect("127.0.0.1", port);
            return lanPhone.authenticate(issued.accessToken, key.publicKeyBase64());
        });
    }

    // The ids of the pongs the phone can open, in order.
    std::vector<std::string> openedPongIds(const std::vector<StandinRelayPeer::Message>& messages) {
        std::vector<std::string> ids;
        for (const auto& message : messages) {
            auto inner = DaemonHarness::open(phoneKey, WSPacket::decode(message.data));
            if (inner.action() == WSAction::pong) ids.push_back(inner.id());
        }
        return ids;
    }

    testing::TempFolder dir{"bexil-relay-session"};
    std::unique_ptr<StandinRelayPeer> phone;
    std::string phoneToken;
    E2ECrypto phoneKey;
    // Messages received but not yet read.
    std::deque<StandinRelayPeer::Message> surplus;
    // What the first session gave the phone.
    std::string phoneId;
    Bytes phoneSecret;
    // The daemon's key and the phone's proof of the latest session.
    std::string daemonKey;
    std::string lastProof;
};

TEST_F(DaemonRelaySessionTest, AKeyExchangeFromALanPhoneLeavesTheRelaySessionAlone) {
    testing::TlsWsClient lanPhone;
    E2ECrypto lanKey;
    auto welcome = signInOnLan(lanPhone, lanKey);
    ASSERT_TRUE(welcome && welcome->action() == WSAction::authSuccess);

    E2ECrypto intruder;
    whilePumping([&] {
        lanPhone.sendPacket(
            WSPacket(WSAction::e2eKeyExchange, WSPacket::Payload{{"e2ePublicKey", intruder.publicKeyBase64()}}));
    });
    h->runUntil([&] {
        return countLogged("e2eKeyExchange: ignored from LAN client ") == 1 ||
               countLogged("e2eKeyExchange: relay E2E established") == 2;
    });

    // No new answer went to the relay, and the relay phone's key still opens
    // and seals its traffic.
    WSPacket ping(WSAction::ping);
    phone->send(DaemonHarness::seal(phoneKey, ping));
    auto replies = collect(300ms);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(openedPongIds(replies), std::vector<std::string>{ping.id()});
    EXPECT_EQ(countLogged("e2eKeyExchange: relay E2E established"), 1u);
    EXPECT_EQ(countLogged("e2eEncrypted: failed to decrypt"), 0u);
}

TEST_F(DaemonRelaySessionTest, TheRelayCannotOpenASessionOfItsOwn) {
    backend.createUser("stranger@standin.test", "correct horse");
    const std::string strangerToken = backend.signIn("stranger@standin.test", "correct horse").accessToken;
    // What the relay saw: the daemon's token in its login frame, the phone's in its own.
    const std::string daemonToken(relay->lastMachineAuthFrame()->at("token").as_string());
    std::string phoneLoginToken;
    for (const auto& login : relay->logins())
        if (login.role == StandinRelay::Role::client) phoneLoginToken = login.frame.at("token").as_string();
    ASSERT_EQ(phoneLoginToken, phoneToken);
    // The proof of the phone's session above, as if it had leaked.
    const std::string recordedProof = lastProof;
    struct Case {
        const char* name;
        std::optional<WSPacket::Payload> first;  // nothing: a command comes first
    };
    for (const auto& c : std::vector<Case>{
             {"a command before any proof", std::nullopt},
             {"the phone's relay-login token", WSPacket::Payload{{"token", phoneLoginToken}}},
             {"the daemon's own token", WSPacket::Payload{{"token", daemonToken}}},
             {"another account's token", WSPacket::Payload{{"token", strangerToken}}},
             {"a proof recorded in another session",
              WSPacket::Payload{{"token", phoneToken}, {"proof", recordedProof}}},
             {"the same proof under the phone's id",
              WSPacket::Payload{{"token", phoneToken}, {"proof", recordedProof}, {"phoneId", phoneId}}},
             {"the used pairing once more", std::nullopt},
         }) {
        SCOPED_TRACE(c.name);
        h->doubles.log->clear();
        // The relay's own key exchange, as if the phone had sent it.
        E2ECrypto relayKey;
        relay->sendTextToMachines(
            WSPacket(WSAction::e2eKeyExchange, WSPacket::Payload{{"e2ePublicKey", relayKey.publicKeyBase64()}})
                .encode());
        auto answer = WSPacket::decode(receive(1)[0].data);
        ASSERT_EQ(answer.action(), WSAction::e2eKeyExchangeResponse);
        ASSERT_TRUE(relayKey.deriveSharedSecret(*answer.value("e2ePublicKey")));
        auto sealed = [&](const WSPacket& packet) { return DaemonHarness::seal(relayKey, packet).encode(); };
        auto first = c.first;
        if (std::string_view(c.name) == "the used pairing once more")
            first = WSPacket::Payload{
                {"token", phoneToken},
                {"proof", RelaySessionProof::macBase64(RelaySessionProof::Side::phone, asBytes(kPairingToken),
                                                       relayKey.publicKeyBase64(), *answer.value("e2ePublicKey"))}};
        if (first) relay->sendTextToMachines(sealed(WSPacket(WSAction::auth, *first)));
        relay->sendTextToMachines(sealed(WSPacket(WSAction::terminalCreate, WSPacket::Payload{{"path", "~"}})));
        relay->sendTextToMachines(
            sealed(WSPacket(WSAction::terminalInput, WSPacket::Payload{{"sessionId", "any"}, {"input", "id\n"}})));
        // The session is refused, and said so to whoever holds its key, with what to do.
        auto refusal = DaemonHarness::open(relayKey, WSPacket::decode(receive(1)[0].data));
        EXPECT_EQ(refusal.action(), WSAction::authFail);
        EXPECT_EQ(refusal.value("reason"), SecureChannels::kUnknownPhoneReason);
        h->runUntil([&] { return countLogged("e2eEncrypted: failed to decrypt packet from relay") > 0; });
        // What follows is no more than the plain notice that asks a phone
        // holding a stale key to exchange keys anew.
        for (auto& message : collect(100ms))
            EXPECT_EQ(WSPacket::decode(message.data).action(), WSAction::relayMachineOnline) << message.data;
        EXPECT_TRUE(h->doubles.log->calls().empty()) << h->doubles.log->names().front();
        EXPECT_FALSE(h->daemon->channels().relaySessionProven());
    }
    EXPECT_GE(countLogged("e2eKeyExchange: relay session refused"), 7u);

    // The phone's own secret still opens a session, and only with the
    // owner's token beside it.
    E2ECrypto stranger;
    auto refused = openSession(*phone, stranger, phoneSecret, phoneId, std::nullopt, strangerToken);
    EXPECT_EQ(refused.action(), WSAction::authFail);
    EXPECT_EQ(refused.value("reason"), SecureChannels::kTokenRefusedReason);
    E2ECrypto again;
    auto verdict = openSession(*phone, again, phoneSecret, phoneId);
    ASSERT_EQ(verdict.action(), WSAction::authSuccess);
    // A later session hands out no new secret.
    EXPECT_FALSE(verdict.value("phoneSecret"));
    WSPacket tree(WSAction::fileTree, WSPacket::Payload{{"path", "~"}});
    phone->send(DaemonHarness::seal(again, tree));
    h->runUntil([&] { return !h->doubles.log->calls().empty(); });
    EXPECT_EQ(h->doubles.log->names(), std::vector<std::string>{"handleFileTree"});
    EXPECT_TRUE(h->daemon->channels().relaySessionProven());
}

TEST_F(DaemonRelaySessionTest, APairingShownHereProvesAFirstSessionByItsTokenOrItsCodeAsTyped) {
    struct Case {
        const char* name;
        std::string shownToken, shownCode;
        std::string typed;  // what keys the phone's proof
        bool opens;
    };
    for (const auto& c : std::vector<Case>{
             {"the QR link's token", "tok-a-0001", "AAAA-BBBB-CCCC", "tok-a-0001", true},
             {"the code as shown", "tok-b-0001", "DDDD-EEEE-FFFF", "DDDDEEEEFFFF", true},
             {"the code typed in lower case with spaces", "tok-c-0001", "GGGH-HHJJ-JKKK",
              RelaySessionProof::normalisedCode("gggh hhjj-jkkk"), true},
             {"a pairing this computer never showed", "tok-e-0001", "PPPP-QQQQ-RRRR", "tok-f-0001", false},
         }) {
        SCOPED_TRACE(c.name);
        daemon().notePairingCreated(c.shownToken, c.shownCode);
        E2ECrypto key;
        auto verdict = openSession(*phone, key, asBytes(c.typed));
        EXPECT_EQ(verdict.action(), c.opens ? WSAction::authSuccess : WSAction::authFail);
        if (c.opens) {
            EXPECT_TRUE(verdict.value("phoneSecret"));
            receive(2);  // the greeting
        } else {
            EXPECT_EQ(verdict.value("reason"), SecureChannels::kUnknownPhoneReason);
        }
    }
}

TEST_F(DaemonRelaySessionTest, APhoneSignedInOnTheLanComesThroughTheRelayUntilTheOwnerSignsOut) {
    testing::TlsWsClient lanPhone;
    E2ECrypto lanKey;
    auto welcome = signInOnLan(lanPhone, lanKey);
    ASSERT_TRUE(welcome && welcome->action() == WSAction::authSuccess);
    ASSERT_TRUE(welcome->value("relayPhoneId") && welcome->value("relayPhoneSecret"));
    auto lanId = std::string(*welcome->value("relayPhoneId"));
    auto lanSecret = *base64Decode(*welcome->value("relayPhoneSecret"));

    E2ECrypto key;
    ASSERT_EQ(openSession(*phone, key, lanSecret, lanId).action(), WSAction::authSuccess);
    receive(2);

    // Signing out forgets every phone: both secrets now open nothing, and
    // the phone is told what to do.
    daemon().forgetRelayPhones();
    for (const auto& [id, secret] :
         std::vector<std::pair<std::string, Bytes>>{{lanId, lanSecret}, {phoneId, phoneSecret}}) {
        E2ECrypto later;
        auto verdict = openSession(*phone, later, secret, id);
        EXPECT_EQ(verdict.action(), WSAction::authFail);
        EXPECT_EQ(verdict.value("reason"), SecureChannels::kUnknownPhoneReason);
    }
    EXPECT_FALSE(h->daemon->channels().relaySessionProven());
}

// A token-check budget of one check and one waiter, so three proofs fill it.
class DaemonRelaySessionWithoutRoomTest : public DaemonRelaySessionTest {
protected:
    void SetUp() override {
        tokenCheckLimits.maxInFlight = 1;
        tokenCheckLimits.maxWaiting = 1;
        DaemonRelaySessionTest::SetUp();
    }

    // The phone's key exchange through the relay and its proof by its own
    // secret, sealed with `key`; nothing is waited for but the key answer.
    void sendProof(E2ECrypto& key) {
        phone->send(WSPacket(WSAction::e2eKeyExchange, WSPacket::Payload{{"e2ePublicKey", key.publicKeyBase64()}}));
        auto answer = next(WSAction::e2eKeyExchangeResponse);
        daemonKey = std::string(answer.value("e2ePublicKey").value_or(""));
        ASSERT_TRUE(key.deriveSharedSecret(daemonKey));
        phone->send(DaemonHarness::relayProof(key, daemonKey, phoneSecret, phoneToken, phoneId));
    }
};

TEST_F(DaemonRelaySessionWithoutRoomTest, AProofTheTokenChecksHaveNoRoomForIsToldSoAndThePhoneGetsInAfter) {
    auto& checks = daemon().connections().tokenChecks();
    auto before = checks.backendCalls();
    // The first check hangs at the backend, the second waits its turn. The
    // hang is a fixed two seconds, not scaled: it only has to outlast the
    // next two proofs on loopback.
    backend.injectFault({.pathPrefix = "/auth/v1/user", .delay = 2s, .remaining = 1});
    E2ECrypto first, second, third;
    sendProof(first);
    ASSERT_FALSE(HasFatalFailure());
    h->runUntil([&] { return checks.backendCalls() == before + 1; });
    sendProof(second);
    ASSERT_FALSE(HasFatalFailure());
    sendProof(third);
    ASSERT_FALSE(HasFatalFailure());
    // The third is answered at once, sealed with its own key, with why.
    auto verdict = DaemonHarness::open(third, next(WSAction::e2eEncrypted));
    EXPECT_EQ(verdict.action(), WSAction::authFail);
    EXPECT_EQ(verdict.value("reason"), TokenCheckBusy::kReason);

    // Once the budget has room the phone's next session opens with its own
    // secret; the waiting check polls on the daemon's clock.
    ASSERT_TRUE(testing::eventually(
        [&] {
            h->clock.advance(20ms);
            h->pump();
            return checks.backendCalls() == before + 2;
        },
        bexil::testing::scaled(10s), 10ms));
    E2ECrypto fourth;
    sendProof(fourth);
    ASSERT_FALSE(HasFatalFailure());
    std::optional<WSPacket> opened;
    ASSERT_TRUE(testing::eventually(
        [&] {
            h->clock.advance(20ms);
            h->pump();
            while (!opened) {
                auto message = phone->next(0ms);
                if (!message) break;
                auto packet = WSPacket::decode(message->data);
                if (packet.action() == WSAction::e2eEncrypted) opened = DaemonHarness::open(fourth, packet);
            }
            return opened.has_value();
        },
        bexil::testing::scaled(10s), 10ms));
    ASSERT_EQ(opened->action(), WSAction::authSuccess) << opened->encode();
    EXPECT_TRUE(RelaySessionProof::matches(opened->value("proof").value_or(""), RelaySessionProof::Side::daemon,
                                           phoneSecret, fourth.publicKeyBase64(), daemonKey));
}

TEST_F(DaemonRelaySessionTest, ARecordedPacketIsNotAnsweredAgainNorOneSealedOutsideTheHorizon) {
    WSPacket ping(WSAction::ping);
    auto recorded = DaemonHarness::seal(phoneKey, ping);
    phone->send(recorded);
    EXPECT_EQ(openedPongIds(receive(1)), std::vector<std::string>{ping.id()});
    // More newer sealed packets than the old nonce window held, within the
    // relay's budget of each second.
    for (int batch = 0; batch < 42; ++batch) {
        h->clock.advance(MessageRateWindow::kLength);
        for (int i = 0; i < 99; ++i) phone->send(DaemonHarness::seal(phoneKey, WSPacket(WSAction::pong)));
        WSPacket last(WSAction::ping);
        phone->send(DaemonHarness::seal(phoneKey, last));
        ASSERT_EQ(openedPongIds(receive(1)), std::vector<std::string>{last.id()});
    }
    h->clock.advance(MessageRateWindow::kLength);
    phone->send(recorded);
    // A packet never seen, sealed with the session's key ten minutes ago.
    auto old = WSPacket::decode(R"({"id":")" + newUuidText() + R"(","action":"ping","timestamp":")" +
                                formatInternetDateTime(std::chrono::system_clock::now() - 10min) + R"("})");
    phone->send(DaemonHarness::seal(phoneKey, old));
    h->runUntil(
        [&] { return countLogged("e2eEncrypted: dropped packet from relay sealed outside the replay horizon") == 1; });
    EXPECT_TRUE(openedPongIds(collect(300ms)).empty());
    EXPECT_EQ(countLogged("e2eEncrypted: dropped replayed packet from relay"), 1u);
    // The session goes on.
    WSPacket after(WSAction::ping);
    phone->send(DaemonHarness::seal(phoneKey, after));
    EXPECT_EQ(openedPongIds(receive(1)), std::vector<std::string>{after.id()});
}

TEST_F(DaemonRelaySessionTest, ThePacketsOfABurstBeyondTheLansWindowAreRefusedWithWhy) {
    // A fresh window: the login and the key exchange counted in the last one.
    h->clock.advance(MessageRateWindow::kLength);
    h->pump();

    constexpr int kBurst = 600;
    std::vector<std::string> sent;
    for (int i = 0; i < kBurst; ++i) {
        WSPacket ping(WSAction::ping);
        sent.push_back(ping.id());
        phone->send(DaemonHarness::seal(phoneKey, ping));
    }
    // The first window's worth is answered, every other packet refused,
    // each under its own id and sealed like any answer.
    auto answers = receive(kBurst);
    std::vector<std::string> refusedIds;
    for (const auto& message : answers) {
        auto inner = DaemonHarness::open(phoneKey, WSPacket::decode(message.data));
        if (inner.action() != WSAction::error) continue;
        EXPECT_NE(inner.value("message").value_or("").find("Sending too fast"), std::string_view::npos)
            << inner.encode();
        refusedIds.push_back(inner.id());
    }
    EXPECT_EQ(openedPongIds(answers),
              std::vector<std::string>(sent.begin(), sent.begin() + WebSocketServer::kMaxMessagesPerSecond));
    EXPECT_EQ(refusedIds, std::vector<std::string>(sent.begin() + WebSocketServer::kMaxMessagesPerSecond, sent.end()));
    EXPECT_TRUE(collect(100ms).empty());

    // A plain ping counts as well: the relay cannot flood with those either.
    phone->send(WSPacket(WSAction::ping));
    EXPECT_TRUE(collect(100ms).empty());

    // The next window takes packets again; the flood goes on through it
    // and is still said once.
    const std::string flood = "Relay flood: more than";
    h->clock.advance(MessageRateWindow::kLength);
    std::vector<std::string> plainSent;
    for (int i = 0; i < WebSocketServer::kMaxMessagesPerSecond + 50; ++i) {
        WSPacket plain(WSAction::ping);
        plainSent.push_back(plain.id());
        phone->send(plain);
    }
    auto plainAnswers = receive(WebSocketServer::kMaxMessagesPerSecond);
    for (auto& late : collect(300ms)) plainAnswers.push_back(late);
    plainSent.resize(WebSocketServer::kMaxMessagesPerSecond);
    EXPECT_EQ(openedPongIds(plainAnswers), plainSent);
    EXPECT_EQ(countLogged(flood), 1u);

    // A quiet window ends the spell; the next flood is said again.
    h->clock.advance(2 * MessageRateWindow::kLength);
    WSPacket later(WSAction::ping);
    phone->send(DaemonHarness::seal(phoneKey, later));
    EXPECT_EQ(openedPongIds(receive(1)), std::vector<std::string>{later.id()});
    for (int i = 0; i < WebSocketServer::kMaxMessagesPerSecond; ++i) phone->send(WSPacket(WSAction::ping));
    receive(WebSocketServer::kMaxMessagesPerSecond - 1);
    h->runUntil([&] { return countLogged(flood) == 2; });
    EXPECT_EQ(countLogged(flood), 2u);
}

// Each key exchange replaces the relay session; a relay sending them as fast
// as its window lets through writes a few lines a second, and its flood is
// said once per spell.
TEST_F(DaemonRelaySessionTest, AFloodOfKeyExchangesFromTheRelayWritesABoundedLog) {
    const std::string exchanged = "e2eKeyExchange: ";
    const std::string flood = "Relay flood: more than 5 e2e:key_exchange";
    // A window's worth from the relay: the exchanges, and a ping whose
    // answer comes once they have all been taken.
    auto floodOfExchanges = [&] {
        E2ECrypto flooder;
        for (int i = 0; i + 1 < WebSocketServer::kMaxMessagesPerSecond; ++i)
            phone->send(
                WSPacket(WSAction::e2eKeyExchange, WSPacket::Payload{{"e2ePublicKey", flooder.publicKeyBase64()}}));
        WSPacket marker(WSAction::ping);
        phone->send(marker);
        bool answered = false;
        h->runUntil([&] {
            while (auto message = phone->next(0ms)) {
                auto packet = WSPacket::decode(message->data);
                answered = answered || (packet.action() == WSAction::pong && packet.id() == marker.id());
            }
            return answered;
        });
        collect(100ms);
    };
    h->clock.advance(MessageRateWindow::kLength);
    h->pump();
    auto before = countLogged(exchanged);

    floodOfExchanges();
    EXPECT_EQ(countLogged(exchanged) - before, 5u) << daemon().state().debugLog();
    EXPECT_EQ(countLogged(flood), 1u);

    // The next window goes on with the spell: nothing more is said.
    h->clock.advance(MessageRateWindow::kLength);
    floodOfExchanges();
    EXPECT_EQ(countLogged(exchanged) - before, 5u);
    EXPECT_EQ(countLogged(flood), 1u);

    // A quiet window ends it; the next flood is said again.
    h->clock.advance(3 * MessageRateWindow::kLength);
    floodOfExchanges();
    EXPECT_EQ(countLogged(exchanged) - before, 10u);
    EXPECT_EQ(countLogged(flood), 2u);

    // The phone's own exchange still opens a session.
    h->clock.advance(3 * MessageRateWindow::kLength);
    E2ECrypto again;
    EXPECT_EQ(openSession(*phone, again, phoneSecret, phoneId).action(), WSAction::authSuccess);
    EXPECT_TRUE(h->daemon->channels().relaySessionProven());
}

TEST_F(DaemonRelaySessionTest, ARelayThatStopsReadingIsCutOffAndRejoinedWhileTheLanPhoneGoesOn) {
    testing::TlsWsClient lanPhone;
    auto port = daemon().connections().wsServer()->port();
    auto welcome = whilePumping([&] {
        lanPhone.connect("127.0.0.1", port);
        return lanPhone.authenticate(issued.accessToken);
    });
    ASSERT_TRUE(welcome && welcome->action() == WSAction::authSuccess);

    // The relay takes nothing more; the daemon has ever more sealed
    // replies for it, far beyond what the link may hold.
    relay->setAnswerPings(false);
    const WSPacket reply(WSAction::gitDiffResult, WSPacket::Payload{{"diff", std::string(64 * 1024, 'x')}});
    const std::string down = "Relay disconnected";
    for (int i = 0; i < 1500 && countLogged(down) == 0; ++i) {
        daemon().send(reply, std::string(kRelayClientId));
        if (i % 16 == 0) h->pump();
    }
    h->runUntil([&] { return countLogged(down) > 0; });
    ASSERT_EQ(countLogged(down), 1u) << daemon().state().debugLog();

    // The LAN phone is answered meanwhile.
    WSPacket ping(WSAction::ping);
    auto pong = whilePumping([&] {
        lanPhone.sendPacket(ping);
        auto packet = lanPhone.readPacket(5s);
        while (packet && packet->action() != WSAction::pong) packet = lanPhone.readPacket(5s);
        return packet;
    });
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->id(), ping.id());

    // The link is back after its first back-off, well within a ping interval.
    relay->setAnswerPings(true);
    h->clock.advance(2s);
    h->runUntil([&] { return relay->acceptedMachineLogins() >= 2; });
    EXPECT_EQ(relay->acceptedMachineLogins(), 2u);
    h->runUntil([&] { return countLogged("Relay connected") >= 2; });
    EXPECT_EQ(countLogged("Relay connected"), 2u);
}

}  // namespace
}  // namespace bexil
