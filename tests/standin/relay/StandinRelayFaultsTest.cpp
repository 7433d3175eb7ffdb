#include "standin/relay/RelayFixture.hpp"
#include "support/Eventually.hpp"

namespace bexil::testing {
namespace {

using namespace std::chrono_literals;

class StandinRelayFaultsTest : public RelayFixture {};

TEST_F(StandinRelayFaultsTest, ASilentRelayLeavesPingsUnansweredUntilItReadsAgain) {
    auto ada = account("ada@example.com");
    auto macbook = mac(ada);
    auto machine = loggedIn(macbook);
    auto phone = StandinRelayPeer::phone(relay.url(), ada.accessToken);
    ASSERT_TRUE(phone->nextPacket());  // machine_online

    relay.setAnswerPings(false);
    machine->ping();
    machine->sendText("held");
    // The missing pong and the quiet phone together show that the relay has stopped reading the
    // Mac's socket, while the open connection gives the Mac no other sign of trouble.
    EXPECT_FALSE(machine->waitForPongs(1, bexil::testing::scaled(300ms)));
    EXPECT_TRUE(phone->staysQuiet());
    EXPECT_TRUE(machine->isOpen());

    // A Mac logging in while the relay is silent gets its acknowledgement,
    // then its pings go unanswered too.
    auto laptop = mac(ada);
    // The helper still expects "relay:no_clients" although a phone is connected, because that
    // phone is already paired with the first Mac.
    auto late = loggedIn(laptop);
    late->ping();
    EXPECT_FALSE(late->waitForPongs(1, bexil::testing::scaled(200ms)));

    relay.setAnswerPings(true);
    // Nothing is sent again: the earlier ping and the text "held" were waiting in the socket and
    // are handled once reading resumes.
    EXPECT_TRUE(machine->waitForPongs(1));
    EXPECT_TRUE(late->waitForPongs(1));
    auto held = phone->next();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->data, "held");
}

TEST_F(StandinRelayFaultsTest, RefusingMacsClosesEvenAGoodLogin) {
    auto ada = account("ada@example.com");
    auto macbook = mac(ada);
    relay.setRefuseMachines(true);
    auto refused = StandinRelayPeer::machine(relay.url(), macbook.frame());
    EXPECT_TRUE(refused->waitClosed());
    // A zero timeout is enough after the close, as a message sent before it would already have
    // arrived.
    EXPECT_FALSE(refused->next(0ms));
    EXPECT_EQ(relay.lastMachineLogin()->reason, "refusing machines");

    // Phones still get in, and Macs again once the switch is off.
    auto phone = StandinRelayPeer::phone(relay.url(), ada.accessToken);
    // With no Mac online the phone gets no notice, so the relay's counter is the sign that it is
    // in. The Mac's login below relies on that phone being there and expects no
    // "relay:no_clients".
    ASSERT_TRUE(relay.waitFor([&] { return relay.acceptedClientLogins() == 1; }));
    relay.setRefuseMachines(false);
    loggedIn(macbook, /*expectNoClients=*/false);
    EXPECT_EQ(relay.acceptedMachineLogins(), 1u);
    EXPECT_EQ(relay.refusedMachineLogins(), 1u);
}

TEST_F(StandinRelayFaultsTest, ClosingAfterTheAuthFrameSendsNothingFirst) {
    auto ada = account("ada@example.com");
    auto macbook = mac(ada);
    relay.setCloseAfterAuth(true);
    // Two rounds show that the switch stays on and isn't used up by the first login.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto peer = StandinRelayPeer::machine(relay.url(), macbook.frame());
        EXPECT_TRUE(peer->waitClosed());
        EXPECT_FALSE(peer->next(0ms));
    }
    EXPECT_EQ(relay.refusedMachineLogins(), 2u);
    EXPECT_EQ(relay.lastMachineLogin()->reason, "closing after the auth frame");
    EXPECT_TRUE(relay.lastMachineAuthFrame()->contains("signature"));
}

TEST_F(StandinRelayFaultsTest, SendsAnOversizeMessageToEachMac) {
    auto ada = account("ada@example.com");
    auto macbook = mac(ada);
    auto machine = loggedIn(macbook);
    EXPECT_EQ(relay.sendOversizeToMachines(), 1u);
    auto message = machine->next();
    ASSERT_TRUE(message);
    EXPECT_FALSE(message->binary);
    // One byte over the limit is the smallest oversize message, so a reader that is off by one
    // would show up.
    EXPECT_EQ(message->data.size(), StandinRelay::kMaxMessageBytes + 1);
}

TEST_F(StandinRelayFaultsTest, RefusesMessagesOverFourMebibytes) {
    auto ada = account("ada@example.com");
    auto macbook = mac(ada);
    auto machine = loggedIn(macbook);
    auto phone = StandinRelayPeer::phone(relay.url(), ada.accessToken);
    ASSERT_TRUE(phone->nextPacket());
    machine->sendBinary(std::string(StandinRelay::kMaxMessageBytes + 1, 'x'));
    // The relay closes with 1009 while the rest of the message is still in
    // flight, so the close frame itself may be lost to a reset.
    EXPECT_TRUE(machine->waitClosed());
    // The offline notice is the phone's next packet, which also shows that the oversize message
    // was not forwarded ahead of it.
    auto notice = phone->nextPacket();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->action(), WSAction::relayMachineOffline);
}

TEST_F(StandinRelayFaultsTest, GoesDownAndComesBackOnTheSamePort) {
    auto ada = account("ada@example.com");
    auto macbook = mac(ada);
    auto machine = loggedIn(macbook);
    auto phone = StandinRelayPeer::phone(relay.url(), ada.accessToken);
    ASSERT_TRUE(phone->nextPacket());
    auto port = relay.port();

    relay.goDown();
    EXPECT_TRUE(machine->waitClosed());
    EXPECT_FALSE(machine->closeCode());  // dropped, no close handshake
    EXPECT_TRUE(phone->waitClosed());
    EXPECT_TRUE(relay.onlineMachines().empty());
    EXPECT_FALSE(relay.isRunning());
    StandinRelayPeer meanwhile;
    EXPECT_FALSE(meanwhile.connect(relay.url(), 1s));

    relay.comeBack();
    EXPECT_EQ(relay.port(), port);
    // The phone was dropped in the outage and hasn't reconnected, so the returning Mac is told
    // again that there are no clients.
    auto back = loggedIn(macbook);
    EXPECT_EQ(relay.acceptedMachineLogins(), 2u);  // records survive
    EXPECT_EQ(relay.onlineMachines(), std::vector<std::string>{macbook.lowerId()});
}

}  // namespace
}  // namespace bexil::testing
