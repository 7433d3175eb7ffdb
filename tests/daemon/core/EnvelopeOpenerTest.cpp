#include "daemon/core/EnvelopeOpener.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "shared/crypto/E2ECrypto.hpp"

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
    Bytes seal(std::string_view text) const { return *phone->encrypt(asBytes(text)); }
};

TEST(EnvelopeOpenerTest, OpensOnceAndRefusesTheSameSealedBytesAgain) {
    Pair pair;
    EnvelopeOpener opener(pair.mac);
    auto sealed = pair.seal("hello");

    auto first = opener.open(sealed);
    EXPECT_EQ(first.outcome, Outcome::opened);
    EXPECT_EQ(asText(first.plaintext), "hello");
    auto again = opener.open(sealed);
    EXPECT_EQ(again.outcome, Outcome::replayed);
    EXPECT_TRUE(again.plaintext.empty());

    // The same text sealed afresh is a new message.
    EXPECT_EQ(opener.open(pair.seal("hello")).outcome, Outcome::opened);

    // What does not open is no replay and takes no place in the window.
    auto forged = sealed;
    forged.back() ^= 1;
    EXPECT_EQ(opener.open(forged).outcome, Outcome::failed);
    EXPECT_EQ(opener.open(Bytes(27, 0)).outcome, Outcome::failed);
    EXPECT_EQ(opener.window().size(), 2u);
}

TEST(EnvelopeOpenerTest, ANewKeyStartsAnEmptyWindow) {
    Pair pair;
    EnvelopeOpener opener(pair.mac);
    for (auto text : {"a", "b", "c"}) ASSERT_EQ(opener.open(pair.seal(text)).outcome, Outcome::opened);
    EXPECT_EQ(opener.window().size(), 3u);

    // A key exchange: both ends take new key pairs. What was sealed under
    // the old key no longer opens at all.
    auto old = pair.seal("old");
    pair.mac->regenerateKeyPair();
    pair.phone = std::make_unique<E2ECrypto>();
    pair.agree();
    EXPECT_EQ(opener.open(old).outcome, Outcome::failed);
    EXPECT_EQ(opener.open(pair.seal("d")).outcome, Outcome::opened);
    EXPECT_EQ(opener.window().size(), 1u);

    // A LAN sign-in: the Mac keeps its pair and derives from a new phone key.
    pair.phone = std::make_unique<E2ECrypto>();
    pair.agree();
    auto sealed = pair.seal("e");
    EXPECT_EQ(opener.open(sealed).outcome, Outcome::opened);
    EXPECT_EQ(opener.window().size(), 1u);
    EXPECT_EQ(opener.open(sealed).outcome, Outcome::replayed);
}

TEST(EnvelopeOpenerTest, TheWindowStaysWithinItsBound) {
    Pair pair;
    EnvelopeOpener opener(pair.mac, 2);
    auto a = pair.seal("a");
    auto b = pair.seal("b");
    auto c = pair.seal("c");
    for (const auto& sealed : {a, b, c}) ASSERT_EQ(opener.open(sealed).outcome, Outcome::opened);
    EXPECT_EQ(opener.window().size(), 2u);
    EXPECT_EQ(opener.open(b).outcome, Outcome::replayed);
    EXPECT_EQ(opener.open(c).outcome, Outcome::replayed);
    // The oldest has left the window.
    EXPECT_EQ(opener.open(a).outcome, Outcome::opened);
    EXPECT_EQ(opener.window().size(), 2u);
}

}  // namespace
}  // namespace bexil
