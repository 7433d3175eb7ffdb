// The daemon's relay wiring, seen through the recording relay link: what it
// connects with, and what the link's callbacks lead to.
#include "daemon/core/LifecycleFixture.hpp"

namespace bexil {
namespace {

using testing::LifecycleTest;

class DaemonRelayTest : public LifecycleTest {};

TEST_F(DaemonRelayTest, WithoutAMachineIdentityTheRelayIsConnectedUnsigned) {
    auto& h = makeDaemon();
    h.run(daemon().connections().connectRelay());
    EXPECT_TRUE(logged("connectRelay: no machine identity — relay will reject"));
    // Nothing has answered yet: the link is only being opened.
    EXPECT_EQ(countLogged("Connected to relay"), 0u);
    EXPECT_EQ(h.doubles.relay->operations(), (std::vector<std::string>{"setCallbacks", "connect"}));
    EXPECT_EQ(h.doubles.relay->connectToken(), issued.accessToken);
    EXPECT_FALSE(h.doubles.relay->connectIdentity());
}

TEST_F(DaemonRelayTest, SignedOutNothingIsInstalledOrConnected) {
    access->signOut();
    auto& h = makeDaemon();
    h.run(daemon().connections().connectRelay());
    EXPECT_TRUE(h.doubles.relay->operations().empty());
    EXPECT_EQ(daemon().state().debugLog(), "");
}

TEST_F(DaemonRelayTest, TheLinkCallbacksLogTheStateGreetThePhoneAndDispatchAsRelay) {
    auto& h = makeDaemon();
    h.doubles.agents->openClawInstalled = true;
    h.run(daemon().connections().connectRelay());
    auto callbacks = h.doubles.relay->callbacks();
    ASSERT_TRUE(callbacks.onConnectionStateChanged);
    ASSERT_TRUE(callbacks.onPacketReceived);
    ASSERT_TRUE(callbacks.onBinaryReceived);
    ASSERT_TRUE(callbacks.onDisconnected);

    callbacks.onConnectionStateChanged(false, 0);
    callbacks.onConnectionStateChanged(false, 3);
    h.pump();
    EXPECT_TRUE(loggedInOrder(
        {"Relay disconnected — reconnecting automatically", "Relay disconnected — reconnecting (attempt 3)"}));

    auto phone = relaySession();
    daemon().setDetectedAgents({"claude"});
    callbacks.onConnectionStateChanged(true, 0);
    h.pump();
    EXPECT_TRUE(loggedInOrder({"Connected to relay for remote access", "Relay connected"}));
    auto greeting = h.openedRelayPackets(*phone);
    ASSERT_EQ(greeting.size(), 2u);
    EXPECT_EQ(greeting[0].action(), WSAction::agentsDetected);
    EXPECT_EQ(greeting[0].value("agents"), "claude");
    EXPECT_EQ(greeting[1].action(), WSAction::openclawStatus);
    EXPECT_EQ(greeting[1].value("installed"), "true");
    EXPECT_EQ(greeting[1].value("running"), "false");

    // A binary frame changes nothing; a packet is answered through the relay.
    h.doubles.relay->clear();
    callbacks.onBinaryReceived(Bytes{1, 2, 3});
    WSPacket ping(WSAction::ping);
    callbacks.onPacketReceived(testing::DaemonHarness::seal(*phone, ping));
    h.pump();
    auto replies = h.openedRelayPackets(*phone);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].action(), WSAction::pong);
    EXPECT_EQ(replies[0].id(), ping.id());
}

TEST_F(DaemonRelayTest, TheLogSaysConnectedOnlyOnceTheRelayAnswersAndNoReconnectAfterADisconnect) {
    auto& h = makeDaemon();
    h.run(daemon().connections().connectRelay());
    auto callbacks = h.doubles.relay->callbacks();

    // Up, dropped and up again: the connection line once, for this run.
    callbacks.onConnectionStateChanged(true, 0);
    callbacks.onConnectionStateChanged(false, 0);
    callbacks.onConnectionStateChanged(true, 0);
    h.pump();
    EXPECT_EQ(countLogged("Connected to relay for remote access"), 1u);
    EXPECT_EQ(countLogged("Relay connected"), 2u);

    // The stop's disconnect: the link is down and stays down.
    auto before = logLines().size();
    callbacks.onDisconnected();
    h.pump();
    auto lines = logLines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), "Relay disconnected");

    // A later run says it again once its link is up.
    h.run(daemon().connections().connectRelay());
    h.doubles.relay->callbacks().onConnectionStateChanged(true, 0);
    h.pump();
    EXPECT_EQ(countLogged("Connected to relay for remote access"), 2u);
}

}  // namespace
}  // namespace bexil
