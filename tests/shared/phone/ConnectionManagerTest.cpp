#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "daemon/core/DaemonManager.hpp"
#include "daemon/core/TLSCertificateManager.hpp"
#include "daemon/core/WebSocketServer.hpp"
#include "support/MemoryKeychain.hpp"
#include "shared/phone/ConnectionManager.hpp"
#include "shared/util/Base64.hpp"
#include "support/CertificateFingerprint.hpp"
#include "support/DaemonDoubles.hpp"
#include "support/ManualClock.hpp"
#include "support/TempFolder.hpp"

namespace bexil::phone {
namespace {

namespace asio = boost::asio;

// A signature by a key that is not the certificate's.
std::string forgedSignature(std::string_view message) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    Bytes signature(512);
    std::size_t length = signature.size();
    EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_DigestSign(ctx, signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    signature.resize(length);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return base64Encode(signature);
}

// The real daemon with its TLS LAN server on an ephemeral loopback port,
// and the phone's client on the test thread in virtual time.
class ConnectionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        certificates = std::make_shared<TLSCertificateManager>(dir.path() / "tls", "test-mac");
        doubles.backend->addToken("owner-token", owner);
        doubles.backend->addToken("other-token", randomUuid());
        auto services = doubles.make();
        services.certificates = certificates;
        services.lanPort = 0;
        daemon = DaemonManager::create(runtime, std::move(services));
        daemon->setOwnerUserId(owner);
        runtime.start();
        std::promise<void> started;
        asio::co_spawn(runtime.mainExecutor(), daemon->startWebSocketServer(),
                       [&](std::exception_ptr) { started.set_value(); });
        started.get_future().wait();
        std::promise<std::uint16_t> bound;
        asio::post(runtime.mainExecutor(), [&] { bound.set_value(daemon->wsServer()->port()); });
        port = bound.get_future().get();
        ASSERT_NE(port, 0);
        phone = ConnectionManager::create({io.get_executor(), phoneClock, keychain, "ws://127.0.0.1:1/ws", nullptr});
    }

    void TearDown() override {
        phone->disconnect();
        io.run_for(std::chrono::milliseconds(50));
        phone.reset();
        std::promise<void> stopped;
        asio::co_spawn(runtime.mainExecutor(), daemon->wsServer()->stop(),
                       [&](std::exception_ptr) { stopped.set_value(); });
        stopped.get_future().wait();
        runtime.stop();
        daemon.reset();
    }

    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
        return done();
    }

    std::string daemonFingerprint() { return testing::fingerprintOf(*certificates->certificateDER()); }

    testing::TempFolder dir;
    SystemClock clock;
    Runtime runtime{clock};
    testing::RecordingServices doubles;
    std::shared_ptr<TLSCertificateManager> certificates;
    std::shared_ptr<DaemonManager> daemon;
    Uuid owner = randomUuid();
    std::uint16_t port = 0;

    asio::io_context io;
    std::shared_ptr<testing::ManualClock> phoneClock = std::make_shared<testing::ManualClock>();
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
    std::shared_ptr<ConnectionManager> phone;
};

TEST_F(ConnectionManagerTest, TrustsFirstCertificateAndPinsItAfterAuthSuccess) {
    phone->connect("127.0.0.1", port, "owner-token");
    ASSERT_TRUE(until([&] { return phone->isConnected && phone->e2e.isEstablished(); }));
    EXPECT_EQ(phone->connectionMode, ConnectionMode::lan);
    EXPECT_TRUE(phone->isReady());
    EXPECT_EQ(phone->loadPin("127.0.0.1"), daemonFingerprint());
    EXPECT_EQ(phone->pinnedFingerprint, daemonFingerprint());
    EXPECT_FALSE(phone->errorMessage.has_value());
    // Another host text for the same daemon has a pin of its own.
    EXPECT_FALSE(phone->loadPin("localhost").has_value());
}

TEST_F(ConnectionManagerTest, RefusesCertificateOtherThanThePinAndFallsBackToTheRelay) {
    std::string stale(95, 'a');
    CertificatePins(keychain).savePin(stale, "127.0.0.1");
    phone->connect("127.0.0.1", port, "owner-token");
    ASSERT_TRUE(until([&] { return phone->connectionMode == ConnectionMode::relay; }));
    EXPECT_FALSE(phone->isConnected);
    EXPECT_EQ(phone->loadPin("127.0.0.1"), stale);
}

TEST_F(ConnectionManagerTest, AuthFailureEndsTheLinkWithItsText) {
    phone->connect("127.0.0.1", port, "unknown-token");
    ASSERT_TRUE(until([&] { return phone->errorMessage.has_value(); }));
    EXPECT_EQ(*phone->errorMessage, "authentication failed");
    EXPECT_FALSE(phone->isConnected);
    EXPECT_EQ(phone->connectionMode, ConnectionMode::disconnected);
    EXPECT_EQ(phoneClock->pendingTimers(), 0u);
}

TEST_F(ConnectionManagerTest, RejectsKeyExchangeAnswerSignedByAnotherKey) {
    E2ECrypto daemonKey;
    auto der = *certificates->certificateDER();
    for (bool pinned : {false, true}) {
        if (pinned) CertificatePins(keychain).savePin(daemonFingerprint(), "127.0.0.1");
        phone->connectLAN("127.0.0.1", 1, "owner-token");  // nothing listens: only the host matters
        phone->disconnect();
        phone->handlePacket(
            WSPacket(WSAction::e2eKeyExchangeResponse,
                     WSPacket::Payload{{"e2ePublicKey", daemonKey.publicKeyBase64()},
                                       {"e2eKeySignature", forgedSignature(daemonKey.publicKeyBase64())},
                                       {"tlsCertificate", base64Encode(der)}}));
        EXPECT_EQ(phone->errorMessage, std::string(ConnectionManager::kRejected)) << pinned;
        EXPECT_FALSE(phone->e2e.isEstablished()) << pinned;
    }
}

TEST_F(ConnectionManagerTest, PingsEveryTenSecondsAndMeasuresLatency) {
    phone->connect("127.0.0.1", port, "owner-token");
    ASSERT_TRUE(until([&] { return phone->isConnected && phone->e2e.isEstablished(); }));
    for (int tick = 0; tick < 3; ++tick) {
        phone->latency = -1;
        phoneClock->advance(std::chrono::seconds(10), &io);
        ASSERT_TRUE(until([&] { return phone->latency >= 0; })) << tick;
        EXPECT_TRUE(phone->isConnected);
    }
    EXPECT_EQ(phone->reconnectAttempts(), 0);
}

TEST_F(ConnectionManagerTest, SilentLinkIsLostTwentySecondsAfterItsPingAndReconnectBacksOff) {
    phone->connect("127.0.0.1", port, "owner-token");
    ASSERT_TRUE(until([&] { return phone->isConnected && phone->e2e.isEstablished(); }));
    // The daemon stops answering: its server goes away while the phone's socket stays.
    std::promise<void> stopped;
    asio::co_spawn(runtime.mainExecutor(), daemon->wsServer()->stop(),
                   [&](std::exception_ptr) { stopped.set_value(); });
    stopped.get_future().wait();
    until([&] { return !phone->isConnected; }, std::chrono::milliseconds(500));
    if (phone->isConnected) {
        phoneClock->advance(std::chrono::seconds(10), &io);
        phoneClock->advance(std::chrono::seconds(10), &io);
        EXPECT_TRUE(phone->isConnected);
        phoneClock->advance(std::chrono::seconds(10), &io);
    }
    ASSERT_TRUE(until([&] { return !phone->isConnected; }));
    EXPECT_TRUE(phone->isReconnecting);
    EXPECT_EQ(phone->reconnectAttempts(), 1);
}

}  // namespace
}  // namespace bexil::phone
