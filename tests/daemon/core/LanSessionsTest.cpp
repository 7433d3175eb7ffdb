/*
 * Runs real key agreement between a computer and its phones, then checks who can open the sealed
 * envelopes. A small helper installs the computer's half under a client id and keeps the phone's
 * half for sealing. The first test races four threads over one set of envelopes and counts the
 * successes; the second forgets a client and expects its later envelopes to be refused. An opened
 * envelope yields a packet, a refused one a text that the tests compare word for word.
 */
#include "daemon/core/LanSessions.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Clock.hpp"
#include "shared/crypto/E2ECrypto.hpp"
#include "support/DaemonHarness.hpp"

namespace bexil {
namespace {

using testing::DaemonHarness;

// A computer's session installed for `clientId` and the phone that agreed it.
struct SignedInPhone {
    std::shared_ptr<E2ECrypto> computer = std::make_shared<E2ECrypto>();
    E2ECrypto phone;

    SignedInPhone(LanSessions& sessions, const std::string& clientId) {
        // Both halves derive before the install, so the session handed over can already open what
        // this phone seals.
        EXPECT_TRUE(computer->deriveSharedSecret(phone.publicKeyBase64()));
        EXPECT_TRUE(phone.deriveSharedSecret(computer->publicKeyBase64()));
        sessions.install(clientId, computer);
    }
    WSPacket seal(const std::string& path) const {
        return DaemonHarness::seal(phone, WSPacket(WSAction::gitHistory, WSPacket::Payload{{"path", path}}));
    }
};

// The phone's connection and the main actor open with one window: every
// envelope is let in once, whichever thread comes first, and by no other
// phone's session.
TEST(LanSessionsTest, EachEnvelopeOpensOnceHoweverManyThreadsOpenIt) {
    SystemClock clock;
    LanSessions sessions(clock);
    SignedInPhone first(sessions, "lan-1");
    SignedInPhone second(sessions, "lan-2");
    std::vector<WSPacket> envelopes;
    for (int i = 0; i < 200; ++i) envelopes.push_back(first.seal("/" + std::to_string(i)));

    std::atomic<int> opened{0};
    std::atomic<int> openedByTheOther{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (const auto& envelope : envelopes) {
                // Four threads times 200 envelopes make 800 attempts under this id: 200 must yield
                // the packet and the other 600 the replay refusal.
                auto result = sessions.open(envelope, "lan-1");
                if (result.packet) {
                    EXPECT_TRUE(result.sealed);
                    EXPECT_EQ(result.packet->action(), WSAction::gitHistory);
                    ++opened;
                } else {
                    EXPECT_EQ(result.refusal, "e2eEncrypted: dropped replayed packet from lan-1");
                }
                // lan-2 holds a different secret, so this must fail whether or not the envelope
                // was already opened under lan-1.
                if (sessions.open(envelope, "lan-2").packet) ++openedByTheOther;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(opened.load(), 200);
    EXPECT_EQ(openedByTheOther.load(), 0);
    // The 800 failed attempts under lan-2 must not have spoiled that client's own session.
    EXPECT_TRUE(sessions.open(second.seal("/second"), "lan-2").packet);
}

TEST(LanSessionsTest, AForgottenPhonesEnvelopesOpenNoMore) {
    SystemClock clock;
    LanSessions sessions(clock);
    SignedInPhone phone(sessions, "lan-1");
    ASSERT_TRUE(sessions.crypto("lan-1"));
    sessions.forget("lan-1");
    EXPECT_FALSE(sessions.crypto("lan-1"));
    // The phone still has its secret and can seal; with the computer's half gone, the refusal is a
    // failed decryption, not a replay.
    auto result = sessions.open(phone.seal("/after"), "lan-1");
    EXPECT_FALSE(result.packet);
    EXPECT_EQ(result.refusal, "e2eEncrypted: failed to decrypt packet from lan-1");
}

}  // namespace
}  // namespace bexil
