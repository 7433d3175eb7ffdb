// Which secrets prove a relay phone: a pairing shown here, for fifteen
// minutes and one session, and each phone's own secret from the keychain.
#include "daemon/core/RelayPhones.hpp"

#include <gtest/gtest.h>

#include "shared/crypto/RelaySessionProof.hpp"
#include "support/ManualClock.hpp"
#include "support/MemoryKeychain.hpp"

namespace bexil {
namespace {

using namespace std::chrono_literals;
using Side = RelaySessionProof::Side;

constexpr std::string_view kPhoneKey = "phone-key-of-this-session";
constexpr std::string_view kDaemonKey = "daemon-key-of-this-session";

std::string proofBy(std::string_view secret, std::string_view phoneKey = kPhoneKey) {
    return RelaySessionProof::macBase64(Side::phone, asBytes(secret), phoneKey, kDaemonKey);
}

class RelayPhonesTest : public ::testing::Test {
protected:
    testing::ManualClock clock;
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
    RelayPhones phones{clock, keychain};
};

TEST_F(RelayPhonesTest, APairingProvesOneSessionWithinFifteenMinutes) {
    struct Case {
        const char* name;
        Clock::Duration after;
        std::string keyedBy;
        bool matches;
    };
    for (const auto& c : std::vector<Case>{
             {"the token at once", 0s, "token-1", true},
             {"the code typed with dashes, spaces and lower case", 14min,
              RelaySessionProof::normalisedCode("ab-cd ef-gh ij-kl"), true},
             {"the token just past fifteen minutes", 15min + 1s, "token-1", false},
             {"the daemon's proof in the phone's place", 0s, "", false},
         }) {
        SCOPED_TRACE(c.name);
        RelayPhones fresh(clock, keychain);
        fresh.notePairing("token-1", "ABCD-EFGH-IJKL");
        clock.advance(c.after);
        auto proof = c.keyedBy.empty()
                         ? RelaySessionProof::macBase64(Side::daemon, asBytes("token-1"), kPhoneKey, kDaemonKey)
                         : proofBy(c.keyedBy);
        EXPECT_EQ(fresh.match(std::nullopt, proof, kPhoneKey, kDaemonKey).has_value(), c.matches);
        // Never twice, whatever the first time gave.
        EXPECT_FALSE(fresh.match(std::nullopt, proof, kPhoneKey, kDaemonKey).has_value());
    }
}

TEST_F(RelayPhonesTest, AProofOpensOnlyTheSessionOfItsKeys) {
    phones.notePairing("token-2", "MNOP-QRST-UVWX");
    EXPECT_FALSE(phones.match(std::nullopt, proofBy("token-2", "another phone key"), kPhoneKey, kDaemonKey));
    EXPECT_TRUE(phones.match(std::nullopt, proofBy("token-2"), kPhoneKey, kDaemonKey));
}

TEST_F(RelayPhonesTest, EachPhoneHasASecretOfItsOwnUntilAllAreForgotten) {
    auto first = phones.issue(std::nullopt);
    auto second = phones.issue(std::nullopt);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->phoneId, second->phoneId);
    EXPECT_NE(first->secret, second->secret);
    auto proof = [](const RelayPhones::Issued& phone) {
        return RelaySessionProof::macBase64(Side::phone, phone.secret, kPhoneKey, kDaemonKey);
    };
    // Kept in the keychain: a daemon started anew knows them.
    RelayPhones restarted(clock, keychain);
    EXPECT_TRUE(restarted.match(first->phoneId, proof(*first), kPhoneKey, kDaemonKey));
    EXPECT_FALSE(restarted.match(first->phoneId, proof(*second), kPhoneKey, kDaemonKey));
    EXPECT_FALSE(restarted.match(std::nullopt, proof(*first), kPhoneKey, kDaemonKey));
    // A phone signing in again gets a new secret under its id; the old one is void.
    auto renewed = restarted.issue(first->phoneId);
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->phoneId, first->phoneId);
    EXPECT_FALSE(restarted.match(first->phoneId, proof(*first), kPhoneKey, kDaemonKey));
    EXPECT_TRUE(restarted.match(first->phoneId, proof(*renewed), kPhoneKey, kDaemonKey));

    restarted.forgetAll();
    EXPECT_FALSE(restarted.match(renewed->phoneId, proof(*renewed), kPhoneKey, kDaemonKey));
    EXPECT_FALSE(restarted.match(second->phoneId, proof(*second), kPhoneKey, kDaemonKey));
    EXPECT_FALSE(keychain->read(RelayPhones::kKeychainService, RelayPhones::kKeychainAccount));
}

}  // namespace
}  // namespace bexil
