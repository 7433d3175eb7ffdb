#include "daemon/core/ChannelRequests.hpp"

#include "daemon/core/MachineKeyStore.hpp"
#include "shared/crypto/E2ECrypto.hpp"
#include "shared/crypto/KeyAnswerSignature.hpp"
#include "shared/util/Base64.hpp"

namespace bexil {
namespace asio = boost::asio;

ChannelRequests::ChannelRequests(DaemonContext& daemon, SecureChannels& channels, Presence& presence,
                                 std::shared_ptr<RelayLink> relay, std::shared_ptr<SudoPasswordManager> sudo)
    : daemon_(daemon), channels_(channels), presence_(presence), relay_(std::move(relay)), sudo_(std::move(sudo)) {}

PacketRoutes ChannelRequests::routes() {
    using enum WSAction;
    return {
        PacketRoute::awaits(e2eKeyExchange,
                            [this](std::string clientId, WSPacket packet) {
                                return handleKeyExchange(std::move(packet), std::move(clientId));
                            }),
        PacketRoute::awaits(sudoResponse,
                            [this](std::string clientId, WSPacket packet) {
                                return handleSudoResponse(std::move(packet), std::move(clientId));
                            })
            .skippingQueue(),
    };
}

asio::awaitable<void> ChannelRequests::handleKeyExchange(WSPacket packet, std::string clientId) {
    // The relay's session belongs to the phone behind the relay: a LAN
    // client that could replace its key would cut that phone off. A LAN
    // phone gets its key in "auth:success".
    if (clientId != kRelayClientId) {
        daemon_.log("e2eKeyExchange: ignored from LAN client " + clientId);
        co_return;
    }
    auto peerKey = packet.ownedValue("e2ePublicKey");
    if (!peerKey || peerKey->empty()) co_return;
    auto payload = channels_.acceptRelayKey(*peerKey);
    if (!payload) co_return;
    // The machine key vouches for the answer: the relay has no such key, so
    // it cannot answer in the daemon's place.
    if (auto store = presence_.machineKeyStore()) {
        auto daemonKey = payload->at("e2ePublicKey");
        auto text = keyAnswerSignedText(*peerKey, daemonKey);
        try {
            auto signing = store->sign(Bytes(text.begin(), text.end()));
            auto signature = co_await std::move(signing);
            // Another exchange may have replaced this one while it was signed.
            if (channels_.relayE2E().publicKeyBase64() != daemonKey) co_return;
            payload->emplace("machineKeySignature", base64Encode(signature));
        } catch (const std::exception&) {
            daemon_.log("e2eKeyExchange: the machine key did not sign the answer");
        }
    }
    // The answer goes to the relay unsealed: the phone needs it to derive
    // the key that opens everything after it. The greeting follows the
    // phone's proof.
    relay_->send(WSPacket(WSAction::e2eKeyExchangeResponse, std::move(*payload), packet.id()));
}

asio::awaitable<void> ChannelRequests::handleSudoResponse(WSPacket packet, std::string clientId) {
    if (!packet.payload() || packet.payload()->empty()) {
        // No payload: the user declined; the broker resumes with no password.
        co_await sudo_->handleResponse(packet);
        co_return;
    }
    // Only a sealed password is accepted, never a plain one; it is sealed
    // with the key of the road it came on.
    auto sealed = packet.ownedValue("encryptedPassword");
    if (!sealed || sealed->empty()) co_return;
    auto password = channels_.openText(*sealed, clientId);
    if (!password) co_return;
    WSPacket::Payload payload;
    payload.emplace("password", std::move(*password));
    WSPacket rebuilt(WSAction::sudoResponse, std::move(payload), packet.id());
    co_await sudo_->handleResponse(std::move(rebuilt));
}

}  // namespace bexil
