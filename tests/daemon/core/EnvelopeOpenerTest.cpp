#include "daemon/core/EnvelopeOpener.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "shared/crypto/E2ECrypto.hpp"
#include "shared/util/DateFormats.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil {
namespace {

using Outcome = EnvelopeOpener::Outcome;

// The Mac's session and a phone that has agreed a key with it.
struct Pair {
    std::shared_ptr<E2ECrypto> mac = std::make_shared<E2ECrypto>();
    std::unique_ptr<E2ECrypto> phone = std::make_unique<E2ECrypto>();

    Pair() { agree(); }
    void agree() {
        ASSERT_TRUE(mac->deriveSharedSecret(phone->publicKeyBase64()));
        ASSERT_TRUE(phone->deriveSharedSecret(mac->publicKeyBase64()));
    }
    // A packet carrying `text`, sealed at `at` by the phone's clock.
    Bytes seal(std::string_view text, Timestamp at = std::chrono::system_clock::now()) const {
        auto json = R"({"id":")" + newUuidText() + R"(","action":"ping","payload":{"text":")" + std::string(text) +
                    R"("},"timestamp":")" + formatInternetDateTime(at) + R"("})";
        return *phone->encrypt(asBytes(WSPacket::decode(json).encode()));
    }
};

Timestamp now() { return std::chrono::system_clock::now(); }

TEST(EnvelopeOpenerTest, OpensOnceAndRefusesTheSameSealedBytesAgain) {
    Pair pair;
    EnvelopeOpener opener(pair.mac);
    auto sealed = pair.seal("hello");

    auto first = opener.open(sealed, now());
    EXPECT_EQ(first.outcome, Outcome::opened);
    ASSERT_TRUE(first.packet);
    EXPECT_EQ(first.packet->value("text"), "hello");
    auto again = opener.open(sealed, now());
    EXPECT_EQ(again.outcome, Outcome::replayed);
    EXPECT_FALSE(again.packet);

    // The same text sealed afresh is a new message.
    EXPECT_EQ(opener.open(pair.seal("hello"), now()).outcome, Outcome::opened);

    // What does not open is no replay and takes no place in the window.
    auto forged = sealed;
    forged.back() ^= 1;
    EXPECT_EQ(opener.open(forged, now()).outcome, Outcome::failed);
    EXPECT_EQ(opener.open(Bytes(27, 0), now()).outcome, Outcome::failed);
    EXPECT_EQ(opener.window().size(), 2u);
}

TEST(EnvelopeOpenerTest, ANewKeyStartsAnEmptyWindow) {
    Pair pair;
    EnvelopeOpener opener(pair.mac);
    for (auto text : {"a", "b", "c"}) ASSERT_EQ(opener.open(pair.seal(text), now()).outcome, Outcome::opened);
    EXPECT_EQ(opener.window().size(), 3u);

    // A key exchange: both ends take new key pairs. What was sealed under
    // the old key no longer opens at all.
    auto old = pair.seal("old");
    pair.mac->regenerateKeyPair();
    pair.phone = std::make_unique<E2ECrypto>();
    pair.agree();
    EXPECT_EQ(opener.open(old, now()).outcome, Outcome::failed);
    EXPECT_EQ(opener.open(pair.seal("d"), now()).outcome, Outcome::opened);
    EXPECT_EQ(opener.window().size(), 1u);

    // A LAN sign-in: the Mac keeps its pair and derives from a new phone key.
    pair.phone = std::make_unique<E2ECrypto>();
    pair.agree();
    auto sealed = pair.seal("e");
    EXPECT_EQ(opener.open(sealed, now()).outcome, Outcome::opened);
    EXPECT_EQ(opener.window().size(), 1u);
    EXPECT_EQ(opener.open(sealed, now()).outcome, Outcome::replayed);
}

TEST(EnvelopeOpenerTest, TheMemoryStaysWithinItsBoundAndWhatItForgetsStaysRefused) {
    Pair pair;
    EnvelopeOpener opener(pair.mac, 2);
    auto a = pair.seal("a", now() - std::chrono::seconds(3));
    auto b = pair.seal("b", now() - std::chrono::seconds(2));
    auto c = pair.seal("c", now() - std::chrono::seconds(1));
    for (const auto& sealed : {a, b, c}) ASSERT_EQ(opener.open(sealed, now()).outcome, Outcome::opened);
    EXPECT_EQ(opener.window().size(), 2u);
    EXPECT_EQ(opener.open(b, now()).outcome, Outcome::replayed);
    EXPECT_EQ(opener.open(c, now()).outcome, Outcome::replayed);
    // The oldest has left the memory, and what is no newer stays out.
    EXPECT_EQ(opener.open(a, now()).outcome, Outcome::outsideHorizon);
    EXPECT_EQ(opener.window().size(), 2u);
}

TEST(EnvelopeOpenerTest, APacketSealedOutsideTheHorizonOrReplayedWithinItIsRefused) {
    Pair pair;
    EnvelopeOpener opener(pair.mac);
    auto start = now();
    const auto horizon = ReplayHorizon::kHorizon;
    EXPECT_EQ(opener.open(pair.seal("old", start - horizon - std::chrono::seconds(2)), start).outcome,
              Outcome::outsideHorizon);
    EXPECT_EQ(opener.open(pair.seal("future", start + horizon + std::chrono::seconds(2)), start).outcome,
              Outcome::outsideHorizon);
    // Recorded, then played back after more packets than the old window held.
    auto recorded = pair.seal("recorded", start);
    ASSERT_EQ(opener.open(recorded, start).outcome, Outcome::opened);
    for (int i = 0; i < 4100; ++i) ASSERT_EQ(opener.open(pair.seal("next", start), start).outcome, Outcome::opened);
    EXPECT_EQ(opener.open(recorded, start + std::chrono::seconds(60)).outcome, Outcome::replayed);
    // Once its time has left the horizon the nonce is forgotten, and the
    // packet is refused by its time.
    auto later = start + horizon + std::chrono::seconds(2);
    EXPECT_EQ(opener.open(recorded, later).outcome, Outcome::outsideHorizon);
    EXPECT_EQ(opener.open(pair.seal("fresh", later), later).outcome, Outcome::opened);
    EXPECT_EQ(opener.window().size(), 1u);
}

}  // namespace
}  // namespace bexil
