// What may set the phone's pin and session key: the certificate its own
// TLS handshake met, and the answer to its own key exchange. A relay that
// speaks for the Mac, and a LAN server that misreports its fingerprint, try
// to set them otherwise.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/core/TLSCertificateManager.hpp"
#include "daemon/core/WebSocketServer.hpp"
#include "shared/crypto/E2ECrypto.hpp"
#include "shared/crypto/RelaySessionProof.hpp"
#include "shared/phone/PhoneFixtures.hpp"
#include "shared/util/Base64.hpp"
#include "support/Eventually.hpp"

namespace bexil::phone::testing {
namespace {

namespace asio = boost::asio;

class ConnectionManagerPinningTest : public HandMadeMacFixture {
protected:
    // A key answer to `exchange` signed with the TLS key of `certificates`
    // and the machine key, under the id given.
    WSPacket keyAnswer(const E2ECrypto& key, TLSCertificateManager& certificates, const WSPacket& exchange,
                       std::string id) {
        auto text = key.publicKeyBase64();
        return WSPacket(WSAction::e2eKeyExchangeResponse,
                        WSPacket::Payload{{"e2ePublicKey", text},
                                          {"e2eKeySignature", base64Encode(*certificates.sign(asBytes(text)))},
                                          {"tlsCertificate", base64Encode(*certificates.certificateDER())},
                                          {"machineKeySignature", machineSignature(exchange, text)}},
                        std::move(id));
    }

    // The phone's packet with that action at the Mac, pumping the phone meanwhile.
    std::optional<WSPacket> atMac(WSAction action) {
        std::optional<WSPacket> found;
        until([&] {
            while (auto packet = mac->nextPacket(1ms))
                if (packet->action() == action) found = packet;
            return found.has_value();
        });
        return found;
    }

    // The relay's own message, then time for the phone to act on it.
    void relaySays(const WSPacket& packet) {
        ASSERT_EQ(relay.sendTextToPhones(packet.encode()), 1u);
        pump(100ms);
    }

    // Whether a packet sealed with `key` reaches the phone's listeners.
    bool opensSealedWith(const E2ECrypto& key) {
        bool heard = false;
        WSPacket probe(WSAction::workspaceList);
        phone->addPacketListener("probe", [&](const WSPacket& packet) { heard = heard || packet.id() == probe.id(); });
        auto sealed = key.encrypt(asBytes(probe.encode()));
        mac->send(WSPacket(WSAction::e2eEncrypted, WSPacket::Payload{{"data", base64Encode(*sealed)}}));
        until([&] { return heard; }, bexil::testing::scaled(500ms));
        phone->removePacketListener("probe");
        return heard;
    }

    TempFolder dir;
    TLSCertificateManager macCertificates{dir.path() / "mac-tls", "test-mac"};
    TLSCertificateManager relayCertificates{dir.path() / "relay-tls", "relay"};
};

TEST_F(ConnectionManagerPinningTest, AnAuthSuccessThroughTheRelaySetsNeitherPinNorKey) {
    // A LAN host that refuses the connection: the phone falls back to the
    // relay with that host in mind and no pin for it yet.
    phone->connect("127.0.0.1", 1, token);
    ASSERT_TRUE(until([&] { return phone->isConnected && phone->connectionMode == ConnectionMode::relay; }));
    ASSERT_TRUE(atMac(WSAction::e2eKeyExchange));

    E2ECrypto relayKey;
    auto relayKeyText = relayKey.publicKeyBase64();
    auto planted = certificateFingerprint(*relayCertificates.certificateDER());
    relaySays(WSPacket(WSAction::authSuccess, WSPacket::Payload{{"fingerprint", planted}}));
    EXPECT_FALSE(phone->loadPin("127.0.0.1"));
    EXPECT_TRUE(phone->isConnected);
    EXPECT_FALSE(phone->errorMessage);

    // With a key signed by the relay's certificate: the relay wants to be
    // taken for the daemon, and is not heard at all.
    relaySays(
        WSPacket(WSAction::authSuccess,
                 WSPacket::Payload{{"fingerprint", planted},
                                   {"e2ePublicKey", relayKeyText},
                                   {"e2eKeySignature", base64Encode(*relayCertificates.sign(asBytes(relayKeyText)))},
                                   {"tlsCertificate", base64Encode(*relayCertificates.certificateDER())}}));
    EXPECT_FALSE(phone->loadPin("127.0.0.1"));
    EXPECT_FALSE(phone->pinnedFingerprint);
    EXPECT_FALSE(phone->isReady());
    EXPECT_FALSE(phone->e2e.isEstablished());
    EXPECT_FALSE(phone->errorMessage);
}

TEST_F(ConnectionManagerPinningTest, OnlyTheAnswerToThePhonesOwnExchangeSetsTheKeyAndOnlyOnce) {
    const std::string pairing = "pinning-test-pairing";
    phone->usePairingToken(pairing);
    linkUp();
    auto exchange = atMac(WSAction::e2eKeyExchange);
    ASSERT_TRUE(exchange);

    // An answer to no request of the phone's is not taken, however well signed.
    E2ECrypto relayKey;
    relaySays(keyAnswer(relayKey, relayCertificates, *exchange, newUuidText()));
    EXPECT_FALSE(phone->e2e.isEstablished());

    E2ECrypto macKey;
    ASSERT_TRUE(macKey.deriveSharedSecret(std::string(*exchange->value("e2ePublicKey"))));
    mac->send(keyAnswer(macKey, macCertificates, *exchange, exchange->id()));
    ASSERT_TRUE(atMac(WSAction::e2eEncrypted));
    auto proof = RelaySessionProof::macBase64(RelaySessionProof::Side::daemon, asBytes(pairing),
                                              *exchange->value("e2ePublicKey"), macKey.publicKeyBase64());
    auto verdict =
        macKey.encrypt(asBytes(WSPacket(WSAction::authSuccess, WSPacket::Payload{{"proof", proof}}).encode()));
    mac->send(WSPacket(WSAction::e2eEncrypted, WSPacket::Payload{{"data", base64Encode(*verdict)}}));
    ASSERT_TRUE(until([&] { return phone->isReady(); }));

    // Once the key is set, a second answer to the same request, plain from
    // the relay, changes nothing: the Mac's envelopes still open.
    ASSERT_TRUE(relayKey.deriveSharedSecret(std::string(*exchange->value("e2ePublicKey"))));
    relaySays(keyAnswer(relayKey, relayCertificates, *exchange, exchange->id()));
    EXPECT_FALSE(opensSealedWith(relayKey));
    EXPECT_TRUE(opensSealedWith(macKey));
    EXPECT_TRUE(phone->isConnected);
    EXPECT_FALSE(phone->errorMessage);
}

TEST_F(ConnectionManagerPinningTest, TheLanPinIsTheCertificateOfTheHandshakeNotTheOneReported) {
    auto certificates = std::make_shared<TLSCertificateManager>(dir.path() / "lan-tls", "lan-mac");
    asio::thread_pool pool(1);
    SystemClock serverClock;
    auto server = WebSocketServer::create(pool.get_executor(), serverClock, certificates, nullptr, 0, true,
                                          [](std::string) -> asio::awaitable<bool> { co_return true; });
    // A daemon that reports another certificate's fingerprint than its own.
    auto reported = certificateFingerprint(*relayCertificates.certificateDER());
    server->onAuthSuccess = [reported](std::string, WSPacket) -> asio::awaitable<WSPacket::Payload> {
        co_return WSPacket::Payload{{"fingerprint", reported}};
    };
    server->onPacketReceived = [](std::string, WSPacket) -> asio::awaitable<void> { co_return; };
    asio::co_spawn(pool, server->start(), asio::use_future).get();

    phone->connectLAN("127.0.0.1", server->port(), token);
    ASSERT_TRUE(until([&] { return phone->isConnected; }));
    auto seen = certificateFingerprint(*certificates->certificateDER());
    EXPECT_EQ(phone->loadPin("127.0.0.1"), seen);
    EXPECT_EQ(phone->pinnedFingerprint, seen);

    phone->disconnect();
    asio::co_spawn(pool, server->stop(), asio::use_future).get();
    pool.join();
}

}  // namespace
}  // namespace bexil::phone::testing
