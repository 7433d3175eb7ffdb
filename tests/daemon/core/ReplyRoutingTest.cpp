#include <gtest/gtest.h>

#include "daemon/core/DaemonManager.hpp"
#include "daemon/core/PhoneSizedPacket.hpp"
#include "shared/crypto/E2ECrypto.hpp"
#include "shared/util/Base64.hpp"
#include "support/DaemonHarness.hpp"

namespace bexil {
namespace {

using testing::DaemonHarness;

const std::string kRelay = "relay";

WSPacket reply() { return WSPacket(WSAction::gitDiffResult, WSPacket::Payload{{"diff", "+line"}}, "REQ-1"); }

TEST(ReplyRoutingTest, BeforeTheRelaySessionOnlyRelayLevelPacketsGoPlain) {
    DaemonHarness h;
    h.daemon->send(reply(), kRelay);
    h.daemon->broadcast(WSPacket(WSAction::permissionsStatus, WSPacket::Payload{{"automation", "true"}}));
    EXPECT_TRUE(h.relayPackets().empty()) << "the phone's data never crosses the relay unsealed";

    WSPacket pong(WSAction::pong, std::nullopt, "P-1");
    h.daemon->send(pong, kRelay);
    auto sent = h.relayPackets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].encode(), pong.encode());
}

TEST(ReplyRoutingTest, OnceEstablishedEveryPacketToTheRelayIsSealedUnderItsOwnId) {
    DaemonHarness h;
    auto phone = h.establishRelaySession();
    auto original = reply();
    h.daemon->send(original, kRelay);
    h.daemon->broadcast(WSPacket(WSAction::systemDialogDismissed, WSPacket::Payload{{"id", "d1"}}));
    h.daemon->send(WSPacket(WSAction::pong, std::nullopt, "P-2"), kRelay);

    auto sent = h.relayPackets();
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& envelope : sent) {
        EXPECT_EQ(envelope.action(), WSAction::e2eEncrypted);
        ASSERT_EQ(envelope.payload()->size(), 1u);
        EXPECT_GE(base64Decode(*envelope.value("data"))->size(), E2ECrypto::kMinSealedSize);
    }
    EXPECT_EQ(sent[0].id(), "REQ-1");
    auto inner = DaemonHarness::open(*phone, sent[0]);
    EXPECT_EQ(inner.encode(), original.encode());
    EXPECT_EQ(DaemonHarness::open(*phone, sent[1]).action(), WSAction::systemDialogDismissed);
    EXPECT_EQ(DaemonHarness::open(*phone, sent[2]).id(), "P-2");
}

TEST(ReplyRoutingTest, OnlyTheExactRelayIdReachesTheRelay) {
    DaemonHarness h;
    auto phone = h.establishRelaySession();
    // Without a LAN server, LAN ids (and near-misses of "relay") go nowhere.
    h.daemon->send(reply(), "Relay");
    h.daemon->send(reply(), "11111111-1111-1111-1111-111111111111");
    EXPECT_TRUE(h.relayPackets().empty());
    h.daemon->broadcast(WSPacket(WSAction::agentsDetected, WSPacket::Payload{{"agents", ""}}));
    EXPECT_EQ(h.relayPackets().size(), 1u) << "a broadcast without a LAN server still reaches the relay";
}

TEST(ReplyRoutingTest, FramesForTheRelayAreSealedBehindTheirClearTagAndDroppedBeforeTheSession) {
    DaemonHarness h;
    Bytes tag{'T', 'A', 'G', '1'};
    Bytes frame{0, 0, 0, 1, 0x67, 0x42};
    std::vector<bool> outcomes;
    h.daemon->sendFrameToRelay(tag, frame, [&](bool sent) { outcomes.push_back(sent); });
    EXPECT_TRUE(h.doubles.relay->binaries().empty());

    auto phone = h.establishRelaySession();
    h.daemon->sendFrameToRelay(tag, frame, [&](bool sent) { outcomes.push_back(sent); });
    EXPECT_EQ(outcomes, (std::vector<bool>{false, true}));
    auto binaries = h.doubles.relay->binaries();
    ASSERT_EQ(binaries.size(), 1u);
    ASSERT_EQ(binaries[0].size(), tag.size() + E2ECrypto::kMinSealedSize + frame.size());
    EXPECT_EQ(Bytes(binaries[0].begin(), binaries[0].begin() + 4), tag);
    EXPECT_EQ(phone->decrypt(ByteView(binaries[0]).subspan(4)), frame);
}

TEST(ReplyRoutingTest, OutputWithoutARequestFollowsTheLastActiveClient) {
    DaemonHarness h;
    const std::string lan = "11111111-1111-1111-1111-111111111111";
    h.run(h.daemon->connections().handleLANClientConnected(lan));
    EXPECT_EQ(h.daemon->router().lastActiveClientId(), lan);
    h.run(h.daemon->connections().handleLANClientDisconnected(lan));
    EXPECT_EQ(h.daemon->router().lastActiveClientId(), kRelay);

    auto phone = h.establishRelaySession();
    h.daemon->send(WSPacket(WSAction::claudeOutput, WSPacket::Payload{{"text", "hi"}}),
                   h.daemon->router().lastActiveClientId());
    auto sent = h.openedRelayPackets(*phone);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].action(), WSAction::claudeOutput);
}

// What a phone gets from an answer larger than it can decode, on every
// road out: the answer cut to fit, whole characters kept, marked as cut.
TEST(ReplyRoutingTest, EveryRoadOutCutsAnAnswerOverThePhonesLimitToFitWithItsMark) {
    const std::size_t limit = WSPacket::kMaxBytes;
    // The relay's envelope, which the phone decodes first, must fit too.
    const std::size_t sealedLimit = PhoneSizedPacket::kRelayLimit;
    std::string euros;
    for (std::size_t i = 0; i < limit; ++i) euros += "\u20ac";
    struct Case {
        std::string name;
        std::string value;
    };
    std::vector<Case> cases{
        {"plain text", std::string(3'000'000, 'x')},
        {"text that escapes six to one", std::string(400'000, '\x01')},
        {"three-byte characters", std::string("\xe2\x82\xac") + std::string(euros.size() / 6, 'a') + euros},
    };
    struct Road {
        std::string name;
        std::function<void(DaemonManager&, const WSPacket&)> send;
    };
    std::vector<Road> roads{
        {"send", [](DaemonManager& d, const WSPacket& p) { d.send(p, kRelay); }},
        {"broadcast", [](DaemonManager& d, const WSPacket& p) { d.broadcast(p); }},
        {"paced", [](DaemonManager& d, const WSPacket& p) { d.sendPacedToLastActiveClient(p, nullptr); }},
    };
    for (const auto& road : roads) {
        DaemonHarness h;
        auto phone = h.establishRelaySession();
        for (const auto& c : cases) {
            SCOPED_TRACE(road.name + ": " + c.name);
            WSPacket big(WSAction::error, WSPacket::Payload{{"message", c.value}, {"code", "7"}}, "REQ-9");
            std::size_t before = h.relayPackets().size();
            road.send(*h.daemon, big);
            auto sent = h.relayPackets();
            ASSERT_EQ(sent.size(), before + 1);
            auto inner = DaemonHarness::open(*phone, sent.back());
            std::string text = inner.encode();
            EXPECT_LE(text.size(), sealedLimit);
            EXPECT_LE(sent.back().encode().size(), limit);
            EXPECT_NO_THROW(WSPacket::decode(text));
            EXPECT_EQ(inner.id(), "REQ-9");
            EXPECT_EQ(inner.value("truncated"), "true");
            EXPECT_EQ(inner.value("code"), "7");
            std::string kept(*inner.value("message"));
            // Cut only as far as needed.
            EXPECT_GT(text.size(), sealedLimit - 1024);
            EXPECT_TRUE(c.value.starts_with(kept));
        }
        // One that fits goes as it is.
        road.send(*h.daemon, reply());
        auto inner = DaemonHarness::open(*phone, h.relayPackets().back());
        EXPECT_EQ(inner.payload(), reply().payload());
    }
}

}  // namespace
}  // namespace bexil
