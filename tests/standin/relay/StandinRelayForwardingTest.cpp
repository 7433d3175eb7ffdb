#include "standin/relay/RelayFixture.hpp"

namespace bexil::testing {
namespace {

class StandinRelayForwardingTest : public RelayFixture {
protected:
    // The packet a phone receives next must be this control packet for the Mac.
    static void expectNotice(StandinRelayPeer& phone, WSAction action, const Mac& about) {
        // Takes the next packet off the phone's queue, so calls must follow the order of the
        // notices. A failed ASSERT leaves this helper but not the calling test, which carries on
        // with its next line.
        auto notice = phone.nextPacket();
        ASSERT_TRUE(notice) << "no notice";
        EXPECT_EQ(notice->action(), action);
        // The Mac holds its id in upper case for the backend, while the relay announces it in
        // lower case, so comparing with machineId directly would fail.
        EXPECT_EQ(notice->value("machine_id"), about.lowerId());
    }
};

TEST_F(StandinRelayForwardingTest, PairsAPhoneWithItsUsersMacAndForwardsUnchanged) {
    auto ada = account("ada@example.com");
    auto macbook = mac(ada);
    auto machine = loggedIn(macbook);
    auto phone = StandinRelayPeer::phone(relay.url(), ada.accessToken);
    expectNotice(*phone, WSAction::relayMachineOnline, macbook);

    // Phone to Mac: the exact text, whatever its key order or spacing.
    const std::string request =
        R"({"timestamp":"2026-01-05T09:30:00Z", "action":"e2e:key_exchange","id":"A1","payload":{"publicKey":"AAAA"}})";
    phone->sendText(request);
    auto atMac = machine->next();
    ASSERT_TRUE(atMac);
    EXPECT_FALSE(atMac->binary);
    EXPECT_EQ(atMac->data, request);

    // Mac to phone, text and binary.
    WSPacket reply(WSAction::e2eKeyExchangeResponse, WSPacket::Payload{{"publicKey", "BBBB"}}, "A1");
    machine->send(reply);
    auto atPhone = phone->next();
    ASSERT_TRUE(atPhone);
    EXPECT_FALSE(atPhone->binary);
    EXPECT_EQ(atPhone->data, reply.encode());
    // The explicit length of 6 is needed: the bytes start with zeros, and without it the string
    // would end at the first one and be empty.
    std::string frame("\x00\x00\x00\x01\x67\xff", 6);
    machine->sendBinary(frame);
    atPhone = phone->next();
    ASSERT_TRUE(atPhone);
    EXPECT_TRUE(atPhone->binary);
    EXPECT_EQ(atPhone->data, frame);

    // Binary from the phone goes nowhere; text after it still flows.
    phone->sendBinary(frame);
    phone->sendText(request);
    // The binary frame was sent first on the same socket, so getting the text here means that the
    // frame was dropped and not merely late.
    atMac = machine->next();
    ASSERT_TRUE(atMac);
    EXPECT_FALSE(atMac->binary);
    EXPECT_EQ(atMac->data, request);
    EXPECT_TRUE(machine->staysQuiet());
    EXPECT_EQ(relay.connectedClients(ada.id), 1u);
}

TEST_F(StandinRelayForwardingTest, MacToPhoneReachesEveryPhoneOfTheUserAndCarriesLargeFrames) {
    auto ada = account("ada@example.com");
    auto macbook = mac(ada);
    auto machine = loggedIn(macbook);
    auto first = StandinRelayPeer::phone(relay.url(), ada.accessToken);
    // Names the Mac by its upper-case id, so the relay has to match ids without regard to case to
    // pair this phone.
    auto second = StandinRelayPeer::phone(relay.url(), ada.accessToken, macbook.machineId);
    expectNotice(*first, WSAction::relayMachineOnline, macbook);
    expectNotice(*second, WSAction::relayMachineOnline, macbook);

    // Exactly the limit, which must still pass; one byte more makes the relay close the sender's
    // connection.
    std::string frame(StandinRelay::kMaxMessageBytes, '\x5a');
    machine->sendBinary(frame);
    for (auto* phone : {first.get(), second.get()}) {
        auto message = phone->next();
        ASSERT_TRUE(message);
        EXPECT_TRUE(message->binary);
        EXPECT_EQ(message->data.size(), frame.size());
    }
}

TEST_F(StandinRelayForwardingTest, TheLastPhoneLeavingTellsTheMacNoClients) {
    auto ada = account("ada@example.com");
    auto macbook = mac(ada);
    auto machine = loggedIn(macbook);
    auto first = StandinRelayPeer::phone(relay.url(), ada.accessToken);
    auto second = StandinRelayPeer::phone(relay.url(), ada.accessToken);
    // Both phones must be registered before one leaves. If the first closed while the second was
    // still logging in, the count could fall to zero and the Mac would get an early "no clients"
    // notice.
    ASSERT_TRUE(relay.waitFor([&] { return relay.connectedClients(ada.id) == 2; }));

    first->close();
    ASSERT_TRUE(first->waitClosed());
    ASSERT_TRUE(relay.waitFor([&] { return relay.connectedClients(ada.id) == 1; }));
    // One phone remains, so going from two to one must tell the Mac nothing; the notice belongs to
    // the step from one to zero.
    EXPECT_TRUE(machine->staysQuiet());

    second.reset();  // the phone vanishes without a close handshake
    auto notice = machine->nextPacket();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->action(), WSAction::relayNoClients);

    // A phone coming back and leaving again draws the notice once more.
    auto third = StandinRelayPeer::phone(relay.url(), ada.accessToken);
    expectNotice(*third, WSAction::relayMachineOnline, macbook);
    third->close();
    notice = machine->nextPacket();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->action(), WSAction::relayNoClients);
}

TEST_F(StandinRelayForwardingTest, APhoneWaitingForItsMacHearsItComeAndGo) {
    auto ada = account("ada@example.com");
    auto macbook = mac(ada);
    auto phone = StandinRelayPeer::phone(relay.url(), ada.accessToken);
    // With no Mac online the phone receives nothing on login, so the relay's count is what shows
    // that it is registered.
    ASSERT_TRUE(relay.waitFor([&] { return relay.connectedClients(ada.id) == 1; }));
    EXPECT_TRUE(phone->staysQuiet());
    phone->sendText(WSPacket(WSAction::ping).encode());  // no Mac: dropped
    // The relay reads a socket in order: once the WebSocket ping after it is
    // answered, the packet has been handled, before the Mac logs in.
    phone->ping();
    ASSERT_TRUE(phone->waitForPongs(1));

    auto machine = loggedIn(macbook, /*expectNoClients=*/false);
    EXPECT_TRUE(machine->staysQuiet());  // a phone is there, and the early ping is gone
    expectNotice(*phone, WSAction::relayMachineOnline, macbook);

    machine->close();
    expectNotice(*phone, WSAction::relayMachineOffline, macbook);
    EXPECT_TRUE(phone->isOpen());

    // The Mac's reconnect brings it back for the same phone.
    auto again = loggedIn(macbook, /*expectNoClients=*/false);
    expectNotice(*phone, WSAction::relayMachineOnline, macbook);
}

TEST_F(StandinRelayForwardingTest, AnotherUsersPhoneSeesNothingOfTheMac) {
    auto ada = account("ada@example.com");
    auto bob = account("bob@example.com");
    auto adasMac = mac(ada);
    auto machine = loggedIn(adasMac);
    auto bobsPhone = StandinRelayPeer::phone(relay.url(), bob.accessToken);
    ASSERT_TRUE(relay.waitFor([&] { return relay.connectedClients(bob.id) == 1; }));

    machine->send(WSPacket(WSAction::agentsDetected, WSPacket::Payload{{"agents", "claude"}}));
    machine->sendBinary("frame");
    // Bob has no Mac online, so his packet has nowhere to go; the quiet check on Ada's Mac below
    // shows that it didn't cross over to her.
    bobsPhone->send(WSPacket(WSAction::ping));
    EXPECT_TRUE(bobsPhone->staysQuiet());
    EXPECT_TRUE(machine->staysQuiet());

    // Departure is tested as well as traffic: an offline notice sent to Bob would reveal that
    // Ada's Mac exists.
    machine->close();
    EXPECT_TRUE(bobsPhone->staysQuiet());
}

TEST_F(StandinRelayForwardingTest, APhoneNamingOneOfSeveralMacsTalksToThatOneOnly) {
    auto ada = account("ada@example.com");
    auto desk = mac(ada);
    auto laptop = mac(ada);
    auto deskLink = loggedIn(desk);
    // Both Macs log in before a phone connects, so the helper's default expectation of
    // "relay:no_clients" holds for the two of them.
    auto laptopLink = loggedIn(laptop);
    auto byDefault = StandinRelayPeer::phone(relay.url(), ada.accessToken);
    auto chosen = StandinRelayPeer::phone(relay.url(), ada.accessToken, laptop.lowerId());
    expectNotice(*byDefault, WSAction::relayMachineOnline, desk);  // the earliest Mac
    expectNotice(*chosen, WSAction::relayMachineOnline, laptop);

    chosen->sendText("to the laptop");
    auto atLaptop = laptopLink->next();
    ASSERT_TRUE(atLaptop);
    EXPECT_EQ(atLaptop->data, "to the laptop");
    laptopLink->sendText("from the laptop");
    auto atChosen = chosen->next();
    ASSERT_TRUE(atChosen);
    EXPECT_EQ(atChosen->data, "from the laptop");
    EXPECT_TRUE(deskLink->staysQuiet());
    // The laptop's text went to the phone paired with it and not to Ada's other phone, so replies
    // follow the pairing and not just the user.
    EXPECT_TRUE(byDefault->staysQuiet());

    // The desk going away hands the default phone over to the laptop.
    deskLink->close();
    // The order is part of the check: the phone hears that the desk is gone before it is given the
    // laptop. The other phone was on the laptop all along and must hear nothing.
    expectNotice(*byDefault, WSAction::relayMachineOffline, desk);
    expectNotice(*byDefault, WSAction::relayMachineOnline, laptop);
    EXPECT_TRUE(chosen->staysQuiet());
}

TEST_F(StandinRelayForwardingTest, AMacLoggingInAgainReplacesItsEarlierSocket) {
    auto ada = account("ada@example.com");
    auto macbook = mac(ada);
    auto stale = loggedIn(macbook);
    auto phone = StandinRelayPeer::phone(relay.url(), ada.accessToken);
    expectNotice(*phone, WSAction::relayMachineOnline, macbook);

    // The phone is still connected, so this login draws no "relay:no_clients", although the older
    // socket has not been closed by the test.
    auto fresh = loggedIn(macbook, /*expectNoClients=*/false);
    EXPECT_TRUE(stale->waitClosed());
    EXPECT_EQ(stale->closeCode(), 1001);
    // A replacement looks to the phone like a departure followed by an arrival, both naming the
    // same Mac.
    expectNotice(*phone, WSAction::relayMachineOffline, macbook);
    expectNotice(*phone, WSAction::relayMachineOnline, macbook);
    // Comparing the whole list shows that the Mac is listed once and that the old socket left no
    // second entry.
    EXPECT_EQ(relay.onlineMachines(), std::vector<std::string>{macbook.lowerId()});

    // Sent after the swap, so reaching the new socket proves that the phone's pairing moved along
    // with the Mac.
    phone->sendText("hello");
    auto atFresh = fresh->next();
    ASSERT_TRUE(atFresh);
    EXPECT_EQ(atFresh->data, "hello");
}

}  // namespace
}  // namespace bexil::testing
