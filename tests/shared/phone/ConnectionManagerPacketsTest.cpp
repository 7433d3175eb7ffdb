// What the client makes of the packets that reach it, fed in directly.
#include "shared/crypto/E2ECrypto.hpp"
#include "daemon/core/TLSCertificateManager.hpp"
#include "shared/phone/PhoneFixtures.hpp"
#include "shared/util/Base64.hpp"
#include "support/RunAwaitable.hpp"

namespace bexil::phone::testing {
namespace {

class ConnectionManagerPacketsTest : public PhoneFixture {};

TEST_F(ConnectionManagerPacketsTest, EventsUpdateThePublishedStateAndStillReachTheListeners) {
    std::vector<WSAction> heard;
    // Collects the action of each packet handed on to listeners; the counts further down rest on
    // it.
    phone->addPacketListener("all", [&](const WSPacket& p) { heard.push_back(p.action()); });
    int sudo = 0;
    phone->onSudoRequest = [&](const WSPacket&) { ++sudo; };

    phone->handlePacket(WSPacket(WSAction::agentsDetected, WSPacket::Payload{{"agents", "claude,,codex,nope, aider"}}));
    // The empty entry, the unknown name and " aider" with its leading space are skipped. Names are
    // matched without trimming, and the known ones keep their order.
    EXPECT_EQ(phone->detectedAgents, (std::vector<AIEngineType>{AIEngineType::claude, AIEngineType::codex}));
    phone->handlePacket(WSPacket(WSAction::slashCommandsDetected,
                                 WSPacket::Payload{{"commands", R"([{"name": "/review", "source": "user"}])"}}));
    ASSERT_EQ(phone->detectedSlashCommands.size(), 1u);
    EXPECT_EQ(phone->detectedSlashCommands[0].at("name"), "/review");
    // A list with a member that is not text changes nothing.
    phone->handlePacket(WSPacket(WSAction::slashCommandsDetected, WSPacket::Payload{{"commands", R"([{"name": 3}])"}}));
    EXPECT_EQ(phone->detectedSlashCommands.size(), 1u);
    phone->handlePacket(WSPacket(WSAction::openclawStatus, WSPacket::Payload{{"installed", "true"}}));
    EXPECT_TRUE(phone->openclawAvailable);
    phone->handlePacket(WSPacket(WSAction::workspaceScanResult, WSPacket::Payload{{"git_missing", "true"}}));
    phone->handlePacket(WSPacket(WSAction::workspaceScanResult, WSPacket::Payload{{"git_missing", "false"}}));
    // The later "false" does not clear the flag: once a scan has reported git missing, it stays
    // set.
    EXPECT_TRUE(phone->gitMissingOnMac);
    phone->handlePacket(WSPacket(WSAction::sudoRequest));
    EXPECT_EQ(sudo, 1);

    // An empty `shown` means that no message may appear, while an empty string means that a
    // message without text does.
    struct ErrorCase {
        std::optional<WSPacket::Payload> payload;
        std::optional<std::string> shown;
    };
    const std::vector<ErrorCase> errors = {
        {WSPacket::Payload{{"message", "Unknown action: git:frobnicate"}}, std::nullopt},
        {WSPacket::Payload{{"message", "disk full"}}, "disk full"},
        {std::nullopt, ""},
    };
    for (const auto& e : errors) {
        // Reset before each case so that a message left by the previous one cannot count for this
        // one.
        phone->errorMessage.reset();
        phone->handlePacket(WSPacket(WSAction::error, e.payload));
        EXPECT_EQ(phone->errorMessage, e.shown);
    }
    // Seven packets before the loop and three errors in it. The malformed command list and the
    // error that is not shown are counted too, since listeners get a packet even where the
    // published state ignores it.
    EXPECT_EQ(heard.size(), 10u);
    // Link-level packets are the client's own.
    phone->handlePacket(WSPacket(WSAction::pong));
    phone->handlePacket(WSPacket(WSAction::e2eEncrypted, WSPacket::Payload{{"data", "bm90IHNlYWxlZA=="}}));
    EXPECT_EQ(heard.size(), 10u);
}

TEST_F(ConnectionManagerPacketsTest, AnAuthSuccessWhoseKeyTheCertificateDoesNotSignDropsTheLanLink) {
    TempFolder dir;
    TLSCertificateManager certificates(dir.path() / "tls", "test-mac");
    E2ECrypto daemonKey;
    auto key = daemonKey.publicKeyBase64();
    auto certificate = base64Encode(*certificates.certificateDER());
    struct Case {
        std::string signature;
        bool kept;
    };
    // Both signatures come from the certificate's own key. The first is valid but covers another
    // text, so it must be refused; the genuine case follows to show that a refusal does not stick.
    const std::vector<Case> cases = {
        {base64Encode(*certificates.sign(asBytes("another key"))), false},
        {base64Encode(*certificates.sign(asBytes(key))), true},
    };
    for (const auto& c : cases) {
        phone->connectLAN("127.0.0.1", 1, token);  // nothing listens there: only the host counts
        phone->disconnect();
        // Set by hand because the disconnect above ended the attempt; the packet is then handled
        // as if it had come over the LAN.
        phone->connectionMode = ConnectionMode::lan;
        phone->errorMessage.reset();
        phone->handlePacket(WSPacket(WSAction::authSuccess, WSPacket::Payload{{"e2ePublicKey", key},
                                                                              {"e2eKeySignature", c.signature},
                                                                              {"tlsCertificate", certificate}}));
        // Link, session key and error message go together: either the key is taken without an
        // error, or the link is dropped with one.
        EXPECT_EQ(phone->isConnected, c.kept);
        EXPECT_EQ(phone->e2e.isEstablished(), c.kept);
        EXPECT_EQ(phone->errorMessage.has_value(), !c.kept);
    }
}

TEST_F(ConnectionManagerPacketsTest, OnlyAConnectWithNothingUnderWayStartsAnAttempt) {
    // No port yet: resuming has nothing to resume.
    bexil::testing::runAwaitable(io, phone->resumeConnection());
    EXPECT_FALSE(phone->isReconnecting);
    phone->send(WSPacket(WSAction::gitDiff));  // disconnected: dropped
    phone->connect(std::nullopt, 8642, token);
    // The first call is still under way, so this one must not start a second login.
    phone->connect(std::nullopt, 8642, token);
    // Long enough for a second login to show up, had one been started.
    pump(300ms);
    EXPECT_EQ(relay.acceptedClientLogins(), 1u);
}

}  // namespace
}  // namespace bexil::phone::testing
