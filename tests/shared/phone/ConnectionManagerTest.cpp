// The phone's client against `bexil --headless` as a real process, on the
// LAN and through the stand-in relay.
#include <algorithm>

#include "shared/phone/PhoneFixtures.hpp"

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
    // Before the key is set a request is dropped, never sent plain.
    WSPacket early(WSAction::ultracontextStatus);
    if (!phone->e2e.isEstablished()) phone->send(early);
    ASSERT_TRUE(until([&] { return phone->isReady(); }));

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
    EXPECT_EQ(actions, (std::vector<WSAction>{WSAction::e2eKeyExchange, WSAction::e2eEncrypted, WSAction::ping}));
    ASSERT_EQ(fromPhone.size(), 3u);
    EXPECT_EQ(fromPhone[1].id(), request.id());
    EXPECT_EQ(fromPhone[1].payload()->size(), 1u);
    for (auto& packet : fromPhone) EXPECT_NE(packet.id(), early.id());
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
