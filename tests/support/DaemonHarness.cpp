#include "support/DaemonHarness.hpp"

#include <boost/asio/post.hpp>

#include "shared/crypto/RelaySessionProof.hpp"
#include "shared/util/Base64.hpp"

namespace bexil::testing {

DaemonHarness::DaemonHarness(std::function<void(DaemonServices&)> adjust) {
    auto services = doubles.make();
    if (adjust) adjust(services);
    daemon = DaemonManager::create(runtime, std::move(services));
}

DaemonHarness::DaemonHarness(std::function<void(DaemonServices&, DaemonHarness&)> adjust) {
    auto services = doubles.make();
    if (adjust) adjust(services, *this);
    daemon = DaemonManager::create(runtime, std::move(services));
}

DaemonHarness::~DaemonHarness() {
    pump();
    daemon.reset();
    pump();
}

void DaemonHarness::pump() {
    while (runtime.poll() > 0) {}
}

void DaemonHarness::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pump();
        if (done()) return;
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("work did not finish in time");
        // Work on the blocking pool posts back when it is done.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void DaemonHarness::run(boost::asio::awaitable<void> work) {
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(runtime.mainExecutor(), std::move(work), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    runUntil([&] { return done; });
    if (failure) std::rethrow_exception(failure);
}

void DaemonHarness::deliver(WSPacket packet, const std::string& clientId) {
    boost::asio::post(runtime.mainExecutor(), [daemon = daemon, packet = std::move(packet), clientId]() mutable {
        daemon->router().receivePacket(std::move(packet), clientId);
    });
    pump();
}

std::unique_ptr<E2ECrypto> DaemonHarness::establishRelaySession() {
    auto owner = daemon->presence().ownerUserId();
    if (!owner) {
        owner = randomUuid();
        daemon->presence().setOwnerUserId(owner);
    }
    return establishRelaySession(doubles.backend->issueToken(*owner, newUuidText()));
}

std::unique_ptr<E2ECrypto> DaemonHarness::establishRelaySession(const std::string& ownerToken) {
    auto phone = std::make_unique<E2ECrypto>();
    // A pairing the daemon showed, as the phone scanned it.
    auto pairing = newUuidText();
    daemon->notePairingCreated(pairing, "");
    doubles.relay->clear();
    deliver(WSPacket(WSAction::e2eKeyExchange, WSPacket::Payload{{"e2ePublicKey", phone->publicKeyBase64()}}),
            std::string(DaemonManager::kRelayClientId));
    for (const auto& packet : relayPackets()) {
        if (packet.action() != WSAction::e2eKeyExchangeResponse) continue;
        if (!phone->deriveSharedSecret(*packet.value("e2ePublicKey")))
            throw std::runtime_error("the daemon's relay key does not derive");
    }
    if (!phone->isEstablished()) throw std::runtime_error("no key exchange answer");
    // The phone's proof by the pairing, beside a sign-in of its own, opens the session.
    deliver(relayProof(*phone, daemon->channels().relayE2E().publicKeyBase64(), asBytes(pairing), ownerToken),
            std::string(DaemonManager::kRelayClientId));
    runUntil([&] { return daemon->channels().relaySessionProven(); });
    doubles.relay->clear();
    doubles.log->clear();
    return phone;
}

WSPacket DaemonHarness::relayProof(const E2ECrypto& phone, std::string_view daemonKey, ByteView secret,
                                   std::string ownerToken, std::optional<std::string> phoneId) {
    WSPacket::Payload payload{{"token", std::move(ownerToken)}};
    payload.emplace("proof", RelaySessionProof::macBase64(RelaySessionProof::Side::phone, secret,
                                                          phone.publicKeyBase64(), daemonKey));
    if (phoneId) payload.emplace("phoneId", std::move(*phoneId));
    return seal(phone, WSPacket(WSAction::auth, std::move(payload)));
}

WSPacket DaemonHarness::seal(const E2ECrypto& session, const WSPacket& packet) {
    auto sealed = session.encrypt(asBytes(packet.encode()));
    if (!sealed) throw std::runtime_error("cannot seal");
    return WSPacket(WSAction::e2eEncrypted, WSPacket::Payload{{"data", base64Encode(*sealed)}}, packet.id());
}

WSPacket DaemonHarness::open(const E2ECrypto& session, const WSPacket& envelope) {
    if (envelope.action() != WSAction::e2eEncrypted) throw std::runtime_error("not an envelope");
    auto data = envelope.value("data");
    if (!data) throw std::runtime_error("envelope without data");
    auto sealed = base64Decode(*data);
    if (!sealed) throw std::runtime_error("envelope data is not base64");
    auto plain = session.decrypt(*sealed);
    if (!plain) throw std::runtime_error("envelope does not open");
    return WSPacket::decode(asText(*plain));
}

std::vector<WSPacket> DaemonHarness::openedRelayPackets(const E2ECrypto& session) const {
    std::vector<WSPacket> opened;
    for (const auto& packet : relayPackets())
        opened.push_back(packet.action() == WSAction::e2eEncrypted ? open(session, packet) : packet);
    return opened;
}

}  // namespace bexil::testing
