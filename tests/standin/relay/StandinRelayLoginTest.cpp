/*
 * Exercises the relay's login check from a peer's side and from the relay's own records. Most
 * tests make an account and a Mac from the fixture, open a real WebSocket to the relay, send a
 * first message, and then compare what the peer saw with the login the relay wrote down. The
 * table-driven suite starts from a good signed frame and changes it before sending, so the
 * recorded reason tells which check refused it. Where a test reads the relay's records, it first
 * waits for an answer, a close or a count, because the relay handles connections while the test
 * runs.
 */
#include <functional>

#include "shared/util/Base64.hpp"
#include "standin/relay/RelayFixture.hpp"
#include "support/ManualClock.hpp"
#include "support/standin/StandinRelayLogin.hpp"

namespace bexil::testing {
namespace {

using boost::json::object;

// The exact counts in these tests need a relay whose login records start empty for each test.
class StandinRelayLoginTest : public RelayFixture {};

TEST_F(StandinRelayLoginTest, AcceptsASignedMacWithPongThenNoClients) {
    auto ada = account("ada@example.com");
    auto macbook = mac(ada);
    auto peer = StandinRelayPeer::machine(relay.url(), macbook.frame());

    auto ack = peer->nextPacket();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->action(), WSAction::pong);
    EXPECT_FALSE(ack->payload());
    auto notice = peer->nextPacket();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->action(), WSAction::relayNoClients);
    // Different ids show that the notice is a packet of its own and not the pong sent twice.
    EXPECT_NE(notice->id(), ack->id());
    // A third packet would fail here, so pong and notice are the whole greeting.
    EXPECT_TRUE(peer->staysQuiet());

    EXPECT_EQ(relay.acceptedMachineLogins(), 1u);
    EXPECT_EQ(relay.refusedMachineLogins(), 0u);
    auto login = relay.lastMachineLogin();
    ASSERT_TRUE(login);
    EXPECT_TRUE(login->accepted);
    EXPECT_EQ(login->machineId, macbook.lowerId());
    // Parsing the account id and writing it again in lower case keeps the comparison free of the
    // letter case in which the fixture holds it.
    EXPECT_EQ(login->userId, uuidLower(*parseUuid(ada.id)));
    EXPECT_EQ(relay.lastMachineAuthFrame()->at("machine_id").as_string(), macbook.lowerId());
    // Comparing with a one-element list also rules out the same Mac being listed twice.
    EXPECT_EQ(relay.onlineMachines(), std::vector<std::string>{macbook.lowerId()});

    // The link answers WebSocket pings, as the Mac's keep-alive expects.
    peer->ping();
    EXPECT_TRUE(peer->waitForPongs(1));
    EXPECT_TRUE(peer->isOpen());
}

// How each frame is spoilt, and what the relay makes of it.
struct FrameCase {
    std::string name;
    // Gets the finished frame and the Mac that made it. A case may edit one field, which leaves
    // the old signature in place, or replace the whole frame with one signed anew.
    std::function<void(object& frame, RelayFixture::Mac& mac)> spoil;
    bool accepted;
    // The exact text the relay must record; it is empty for an accepted login.
    std::string reason;
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const FrameCase& frameCase, std::ostream* out) { *out << frameCase.name; }

class StandinRelayFrameTest : public RelayFixture, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(StandinRelayFrameTest, ChecksEveryPartOfTheMacsFrame) {
    auto ada = account("ada@example.com");
    auto macbook = mac(ada);
    auto frame = macbook.frame();
    // The frame is already signed here, so a field changed by the case is no longer what the
    // signature covers, unless the case signs again.
    GetParam().spoil(frame, macbook);

    auto peer = StandinRelayPeer::machine(relay.url(), frame);
    // Copies the newest record out of the list. back() needs a list that is not empty, so this may
    // be called only after the wait on the next line has succeeded.
    auto login = [&] { return std::optional(relay.logins().back()); };
    ASSERT_TRUE(relay.waitFor([&] { return relay.logins().size() == 1; }));
    EXPECT_EQ(login()->accepted, GetParam().accepted) << login()->reason;
    EXPECT_EQ(login()->reason, GetParam().reason);
    if (GetParam().accepted) {
        auto ack = peer->nextPacket();
        EXPECT_TRUE(ack && ack->action() == WSAction::pong);
        // Accepted cases end here, since the checks below expect a closed socket.
        return;
    }
    // Refused: the socket closes, with nothing sent before the close.
    EXPECT_TRUE(peer->waitClosed());
    // 1008 is the WebSocket status for a policy violation, which tells a refusal from a normal
    // close or a dropped connection.
    EXPECT_EQ(peer->closeCode(), 1008);
    // No waiting time is needed: the close has been seen, and a packet sent before it would have
    // arrived ahead of it.
    EXPECT_FALSE(peer->next(std::chrono::milliseconds(0)));
    EXPECT_EQ(relay.acceptedMachineLogins(), 0u);
    EXPECT_TRUE(relay.onlineMachines().empty());
}

// The signature over `text` with `key`, in the frame's form.
std::string signatureOf(const StandinMachineKey& key, const std::string& text) {
    return base64Encode(key.sign(asBytes(text)));
}

// Builds the text a Mac signs: machine id, timestamp and user id joined by colons, so "m1", 60000
// and "u1" give "m1:60000:u1". It must keep the layout the relay verifies. Otherwise the other-key
// case would be refused for its text and would prove nothing about the key.
std::string signedText(const object& frame, std::string_view userId) {
    return std::string(frame.at("machine_id").as_string()) + ":" +
           std::to_string(frame.at("timestamp").to_number<std::int64_t>()) + ":" + std::string(userId);
}

// In milliseconds, the unit of the frame's timestamp, so 4 * kMinute is 240,000.
const std::int64_t kMinute = 60'000;

INSTANTIATE_TEST_SUITE_P(
    Frames, StandinRelayFrameTest,
    ::testing::Values(
        FrameCase{"Good", [](object&, RelayFixture::Mac&) {}, true, ""},
        FrameCase{"FourMinutesOld",
                  [](object& f, RelayFixture::Mac& m) { f = m.frame(StandinMachineKey::nowMs() - 4 * kMinute); }, true,
                  ""},
        FrameCase{"UpperCaseMachineIdSignedAsSent",
                  [](object& f, RelayFixture::Mac& m) {
                      // Sends and signs m.machineId as the fixture spells it, where other tests
                      // pass lowerId(). Signature and frame agree on the spelling, so the login
                      // must succeed.
                      auto ts = StandinMachineKey::nowMs();
                      f = m.key->authFrame(m.owner.accessToken, m.machineId, uuidLower(*parseUuid(m.owner.id)), ts);
                  },
                  true, ""},
        FrameCase{"SixMinutesOld",
                  [](object& f, RelayFixture::Mac& m) { f = m.frame(StandinMachineKey::nowMs() - 6 * kMinute); }, false,
                  "stale timestamp"},
        FrameCase{"SixMinutesAhead",
                  [](object& f, RelayFixture::Mac& m) { f = m.frame(StandinMachineKey::nowMs() + 6 * kMinute); }, false,
                  "stale timestamp"},
        FrameCase{"TimestampAsText",
                  [](object& f, RelayFixture::Mac&) { f["timestamp"] = std::to_string(StandinMachineKey::nowMs()); },
                  false, "no timestamp"},
        FrameCase{"SignatureByAnotherKey",
                  [](object& f, RelayFixture::Mac& m) {
                      // The signed text is right and the frame still carries the Mac's own public
                      // key, which leaves the signing key as the one thing wrong.
                      StandinMachineKey other;
                      f["signature"] = signatureOf(other, signedText(f, uuidLower(*parseUuid(m.owner.id))));
                  },
                  false, "bad signature"},
        FrameCase{
            "SignatureOverAnotherTimestamp",
            [](object& f, RelayFixture::Mac&) { f["timestamp"] = f.at("timestamp").to_number<std::int64_t>() + 1; },
            false, "bad signature"},
        FrameCase{"SignatureNotBase64", [](object& f, RelayFixture::Mac&) { f["signature"] = "not base64!"; }, false,
                  "no signature"},
        FrameCase{"FrameKeyDiffersFromPublishedKey",
                  [](object& f, RelayFixture::Mac& m) {
                      // Signed correctly by a key the backend never saw.
                      m.key = std::make_unique<StandinMachineKey>();
                      // The key has to be swapped before this call, because the new frame takes
                      // its signature and public key from m.key.
                      f = m.frame();
                  },
                  false, "machinePublicKey differs from the published key"},
        FrameCase{"UnknownToken", [](object& f, RelayFixture::Mac&) { f["token"] = "forged-token"; }, false,
                  "unknown token"},
        FrameCase{"NoMachineKeys",
                  [](object& f, RelayFixture::Mac&) {
                      // What the Mac sends when its signer failed.
                      for (auto key : {"machine_id", "timestamp", "signature", "machinePublicKey"}) f.erase(key);
                  },
                  false, "no machine_id"},
        FrameCase{"UnknownMachine", [](object& f, RelayFixture::Mac&) { f["machine_id"] = uuidLower(randomUuid()); },
                  false, "unknown machine"},
        FrameCase{"NotAuth", [](object& f, RelayFixture::Mac&) { f["action"] = "ping"; }, false, "not an auth frame"},
        FrameCase{"NoRole", [](object& f, RelayFixture::Mac&) { f.erase("role"); }, false, "unknown role"}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

TEST_F(StandinRelayLoginTest, RefusesAnotherUsersMachineRow) {
    auto ada = account("ada@example.com");
    auto bob = account("bob@example.com");
    auto adasMac = mac(ada);
    // Bob signs correctly with the key Ada's Mac published, naming Ada's machine.
    auto frame = adasMac.key->authFrame(bob.accessToken, adasMac.lowerId(), uuidLower(*parseUuid(bob.id)),
                                        StandinMachineKey::nowMs());
    auto peer = StandinRelayPeer::machine(relay.url(), frame);
    EXPECT_TRUE(peer->waitClosed());
    // The record must exist before the next line dereferences it.
    ASSERT_TRUE(relay.waitForRefusedMachineLogins(1));
    // The reason matters as much as the refusal, which a bad signature would bring about too.
    EXPECT_EQ(relay.lastMachineLogin()->reason, "machine of another user");
}

TEST_F(StandinRelayLoginTest, RefusesAMacWhoseKeyWasNeverPublished) {
    auto ada = account("ada@example.com");
    auto unpublished = unpublishedMac(ada);
    auto peer = StandinRelayPeer::machine(relay.url(), unpublished.frame());
    EXPECT_TRUE(peer->waitClosed());
    EXPECT_EQ(relay.lastMachineLogin()->reason, "no published machine key");

    // Once published, the same Mac gets in.
    publish(unpublished, *unpublished.key);
    // Same Mac, same key and same account as before; publishing the key is the one step in
    // between, so it alone turns the refusal into a pong.
    auto again = StandinRelayPeer::machine(relay.url(), unpublished.frame());
    auto ack = again->nextPacket();
    EXPECT_TRUE(ack && ack->action() == WSAction::pong);
}

TEST_F(StandinRelayLoginTest, RefusesFirstMessagesThatAreNotAFrame) {
    for (auto first : {std::string("not json"), std::string("[1,2]")}) {
        // Connects by hand because machine() takes a frame object, and these first messages are
        // not one.
        StandinRelayPeer peer;
        ASSERT_TRUE(peer.connect(relay.url()));
        peer.sendText(first);
        EXPECT_TRUE(peer.waitClosed()) << first;
    }
    StandinRelayPeer binary;
    ASSERT_TRUE(binary.connect(relay.url()));
    // The bytes spell a JSON object, yet they come in a binary message, and the relay records the
    // same reason as for broken text.
    binary.sendBinary("{\"action\":\"auth\"}");
    EXPECT_TRUE(binary.waitClosed());
    EXPECT_TRUE(relay.waitFor([&] { return relay.logins().size() == 3; }));
    for (auto& login : relay.logins()) EXPECT_EQ(login.reason, "first message is not a JSON object");
}

TEST_F(StandinRelayLoginTest, ServesOnlyTheWebSocketPath) {
    StandinRelayPeer elsewhere;
    EXPECT_FALSE(elsewhere.connect("ws://127.0.0.1:" + std::to_string(relay.port()) + "/other"));
    // A plain GET without a WebSocket upgrade gets 404 even on the right path.
    auto reply = LoopbackHttpClient(relay.port()).send("GET", "/ws");
    EXPECT_EQ(reply.status, 404);
    StandinRelayPeer withQuery;
    // A query string does not count as part of the path.
    EXPECT_TRUE(withQuery.connect(relay.url() + "?v=1"));
}

TEST_F(StandinRelayLoginTest, TimestampWindowIsFiveMinutesEitherWayOnTheRelaysClock) {
    auto ada = account("ada@example.com");
    auto macbook = mac(ada);
    auto frame = macbook.frame();
    // Offsets are measured from the signed moment and not from now, so the time the test takes
    // cannot shift the edges.
    Timestamp signedAt{std::chrono::milliseconds(frame.at("timestamp").to_number<std::int64_t>())};
    // Both edges belong to the window: 300,000 ms off is accepted and 300,001 ms is refused,
    // before and after. Passing the time straight to the check makes a one-millisecond step
    // testable, which a running clock would blur.
    for (auto [offset, accepted] : {std::pair{5 * kMinute, true}, std::pair{5 * kMinute + 1, false},
                                    std::pair{-5 * kMinute, true}, std::pair{-5 * kMinute - 1, false}}) {
        auto verdict = standin::checkMachineLogin(frame, backend, signedAt + std::chrono::milliseconds(offset),
                                                  std::chrono::minutes(5));
        EXPECT_EQ(verdict.accepted, accepted) << offset << " " << verdict.reason;
    }

    // A relay on virtual time six minutes ahead finds a fresh frame stale.
    ManualClock clock;
    // The relay keeps the clock's address, so the clock is declared first and thus destroyed after
    // it.
    StandinRelay ahead(backend, {.clock = &clock});
    ahead.start();
    clock.advance(std::chrono::minutes(6));
    auto peer = StandinRelayPeer::machine(ahead.url(), macbook.frame());
    EXPECT_TRUE(peer->waitClosed());
    ASSERT_TRUE(ahead.lastMachineLogin());
    EXPECT_EQ(ahead.lastMachineLogin()->reason, "stale timestamp");
}

TEST_F(StandinRelayLoginTest, PhonesLogInWithTheirTokenAndMayNameOnlyTheirOwnMachine) {
    auto ada = account("ada@example.com");
    auto bob = account("bob@example.com");
    auto adasMac = mac(ada);

    auto forged = StandinRelayPeer::phone(relay.url(), "forged-token");
    // Waiting for each refusal before the next phone connects fixes the order of the records read
    // by index below.
    EXPECT_TRUE(forged->waitClosed());
    auto prying = StandinRelayPeer::phone(relay.url(), bob.accessToken, adasMac.lowerId());
    EXPECT_TRUE(prying->waitClosed());
    auto notUuid = StandinRelayPeer::phone(relay.url(), ada.accessToken, std::string("mac-1"));
    EXPECT_TRUE(notUuid->waitClosed());
    // This login is meant to last, so there is no close to wait for; the count below shows when it
    // is done.
    auto own = StandinRelayPeer::phone(relay.url(), ada.accessToken, adasMac.machineId);

    ASSERT_TRUE(relay.waitFor([&] { return relay.acceptedClientLogins() == 1 && relay.refusedClientLogins() == 3; }));
    auto logins = relay.logins();
    EXPECT_EQ(logins[0].reason, "unknown token");
    // A phone naming someone else's machine gets the reason of a machine that does not exist,
    // whereas a Mac's login in that position is recorded as "machine of another user".
    EXPECT_EQ(logins[1].reason, "unknown machine");
    EXPECT_EQ(logins[2].reason, "machine_id is not a UUID");
    EXPECT_TRUE(own->isOpen());
    EXPECT_EQ(relay.connectedClients(ada.id), 1u);
    EXPECT_EQ(relay.connectedClients(bob.id), 0u);
}

}  // namespace
}  // namespace bexil::testing
