// The relay's end-to-end session as the phone behind the stand-in relay
// sees it, with a LAN phone on the daemon's own TLS server beside it.
#include <future>

#include "daemon/core/LifecycleFixture.hpp"
#include "daemon/core/WebSocketServer.hpp"
#include "shared/crypto/E2ECrypto.hpp"
#include "support/TempFolder.hpp"
#include "support/TlsWsClient.hpp"

namespace bexil {
namespace {

using namespace std::chrono_literals;
using testing::DaemonHarness;
using testing::LifecycleTest;
using testing::StandinRelayPeer;

class DaemonRelaySessionTest : public LifecycleTest {
protected:
    // A started daemon with a LAN server, and a phone behind the relay
    // whose session is set up.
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

        phone->send(
            WSPacket(WSAction::e2eKeyExchange, WSPacket::Payload{{"e2ePublicKey", phoneKey.publicKeyBase64()}}));
        auto answer = receive(1);
        ASSERT_TRUE(phoneKey.deriveSharedSecret(*WSPacket::decode(answer[0].data).value("e2ePublicKey")));
        phone->send(DaemonHarness::seal(phoneKey, WSPacket(WSAction::auth, WSPacket::Payload{{"token", phoneToken}})));
        auto greeting = receive(2);
        ASSERT_EQ(DaemonHarness::open(phoneKey, WSPacket::decode(greeting[0].data)).action(), WSAction::agentsDetected);
    }

    // Pumps the daemon until the phone has received `count` messages.
    std::vector<StandinRelayPeer::Message> receive(std::size_t count) {
        std::vector<StandinRelayPeer::Message> messages;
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
};

TEST_F(DaemonRelaySessionTest, AKeyExchangeFromALanPhoneLeavesTheRelaySessionAlone) {
    testing::TlsWsClient lanPhone;
    auto port = daemon().connections().wsServer()->port();
    E2ECrypto lanKey;
    auto welcome = whilePumping([&] {
        lanPhone.connect("127.0.0.1", port);
        return lanPhone.authenticate(issued.accessToken, lanKey.publicKeyBase64());
    });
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
    // The relay saw the daemon's own token in its login frame.
    const std::string daemonToken(relay->lastMachineAuthFrame()->at("token").as_string());
    struct Case {
        const char* name;
        std::optional<std::string> proof;  // nothing: a command comes first
    };
    for (const auto& c : std::vector<Case>{{"a command before any proof", std::nullopt},
                                           {"the daemon's own token", daemonToken},
                                           {"another account's token", strangerToken},
                                           {"no token at all", "garbage"}}) {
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
        if (c.proof)
            relay->sendTextToMachines(sealed(WSPacket(WSAction::auth, WSPacket::Payload{{"token", *c.proof}})));
        relay->sendTextToMachines(sealed(WSPacket(WSAction::terminalCreate, WSPacket::Payload{{"path", "~"}})));
        relay->sendTextToMachines(
            sealed(WSPacket(WSAction::terminalInput, WSPacket::Payload{{"sessionId", "any"}, {"input", "id\n"}})));
        // The session is refused, and said so to whoever holds its key.
        auto refusal = DaemonHarness::open(relayKey, WSPacket::decode(receive(1)[0].data));
        EXPECT_EQ(refusal.action(), WSAction::authFail);
        h->runUntil([&] { return countLogged("e2eEncrypted: failed to decrypt packet from relay") > 0; });
        EXPECT_TRUE(collect(100ms).empty());
        EXPECT_TRUE(h->doubles.log->calls().empty()) << h->doubles.log->names().front();
        EXPECT_FALSE(h->daemon->channels().relaySessionProven());
    }
    EXPECT_GE(countLogged("e2eKeyExchange: relay session refused"), 4u);

    // The phone's own sign-in still opens a session.
    E2ECrypto again;
    phone->send(WSPacket(WSAction::e2eKeyExchange, WSPacket::Payload{{"e2ePublicKey", again.publicKeyBase64()}}));
    ASSERT_TRUE(again.deriveSharedSecret(*WSPacket::decode(receive(1)[0].data).value("e2ePublicKey")));
    phone->send(DaemonHarness::seal(again, WSPacket(WSAction::auth, WSPacket::Payload{{"token", phoneToken}})));
    WSPacket tree(WSAction::fileTree, WSPacket::Payload{{"path", "~"}});
    phone->send(DaemonHarness::seal(again, tree));
    h->runUntil([&] { return !h->doubles.log->calls().empty(); });
    EXPECT_EQ(h->doubles.log->names(), std::vector<std::string>{"handleFileTree"});
    EXPECT_TRUE(h->daemon->channels().relaySessionProven());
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
    phone->send(WSPacket(WSAction::e2eKeyExchange, WSPacket::Payload{{"e2ePublicKey", again.publicKeyBase64()}}));
    std::optional<std::string> daemonKey;
    h->runUntil([&] {
        while (auto message = phone->next(0ms)) {
            auto packet = WSPacket::decode(message->data);
            if (packet.action() == WSAction::e2eKeyExchangeResponse &&
                packet.value("e2ePublicKey") == daemon().channels().relayE2E().publicKeyBase64())
                daemonKey = packet.value("e2ePublicKey");
        }
        return daemonKey.has_value();
    });
    ASSERT_TRUE(again.deriveSharedSecret(*daemonKey));
    phone->send(DaemonHarness::seal(again, WSPacket(WSAction::auth, WSPacket::Payload{{"token", phoneToken}})));
    h->runUntil([&] { return h->daemon->channels().relaySessionProven(); });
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
