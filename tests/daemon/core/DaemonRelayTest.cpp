// The daemon's relay wiring, seen through the recording relay link: what it
// connects with, and what the link's callbacks lead to.
#include "daemon/core/LifecycleFixture.hpp"

namespace bexil {
namespace {

using testing::LifecycleTest;

class DaemonRelayTest : public LifecycleTest {};

TEST_F(DaemonRelayTest, WithoutAMachineIdentityTheRelayIsConnectedUnsigned) {
    auto& h = makeDaemon();
    h.run(daemon().connectRelay());
    EXPECT_TRUE(loggedInOrder(
        {"connectRelay: no machine identity — relay will reject", "Connected to relay for remote access"}));
    EXPECT_EQ(h.doubles.relay->operations(), (std::vector<std::string>{"setCallbacks", "connect"}));
    EXPECT_EQ(h.doubles.relay->connectToken(), issued.accessToken);
    EXPECT_FALSE(h.doubles.relay->connectIdentity());
}

TEST_F(DaemonRelayTest, SignedOutNothingIsInstalledOrConnected) {
    access->signOut();
    auto& h = makeDaemon();
    h.run(daemon().connectRelay());
    EXPECT_TRUE(h.doubles.relay->operations().empty());
    EXPECT_EQ(daemon().debugLog(), "");
}

TEST_F(DaemonRelayTest, TheLinkCallbacksLogTheStateGreetThePhoneAndDispatchAsRelay) {
    auto& h = makeDaemon();
    h.doubles.agents->openClawInstalled = true;
    h.run(daemon().connectRelay());
    auto callbacks = h.doubles.relay->callbacks();
    ASSERT_TRUE(callbacks.onConnectionStateChanged);
    ASSERT_TRUE(callbacks.onPacketReceived);
    ASSERT_TRUE(callbacks.onBinaryReceived);

    callbacks.onConnectionStateChanged(false, 0);
    callbacks.onConnectionStateChanged(false, 3);
    h.pump();
    EXPECT_TRUE(loggedInOrder(
        {"Relay disconnected — reconnecting automatically", "Relay disconnected — reconnecting (attempt 3)"}));

    auto phone = h.establishRelaySession();
    daemon().setDetectedAgents({"claude"});
    callbacks.onConnectionStateChanged(true, 0);
    h.pump();
    EXPECT_TRUE(logged("Relay connected"));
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

}  // namespace
}  // namespace bexil
