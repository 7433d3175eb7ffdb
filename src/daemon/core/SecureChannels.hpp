#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/core/DaemonContext.hpp"
#include "daemon/core/EnvelopeOpener.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/Bytes.hpp"

namespace bexil {

class E2ECrypto;
class TLSCertificateManager;

// The two end-to-end sessions: the LAN one, keyed in "auth:success", which
// seals what LAN phones send, and the relay one, keyed by the phone's
// "e2e:key_exchange", which seals everything that crosses the relay both
// ways. Opens envelopes, refuses replays, seals for the relay. Main actor,
// except where a member says otherwise.
class SecureChannels {
public:
    // A packet with its envelopes opened; `sealed` when it came in one.
    struct Opened {
        WSPacket packet;
        bool sealed;
    };

    SecureChannels(DaemonContext& daemon, std::shared_ptr<TLSCertificateManager> certificates);
    ~SecureChannels();
    SecureChannels(const SecureChannels&) = delete;
    SecureChannels& operator=(const SecureChannels&) = delete;

    // Every envelope around the packet, each opened with the session of the
    // client's road. Nothing, and a log line, when one does not open.
    std::optional<Opened> open(WSPacket packet, const std::string& clientId);

    // The text that goes to the relay for the packet: sealed once the relay
    // session exists, before that only the link's own packets, in clear.
    // Nothing: the packet is dropped.
    std::optional<std::string> sealForRelay(const WSPacket& packet) const;
    // A video frame for the relay: `tag` in clear, then `body` sealed;
    // nothing until the relay session exists.
    std::optional<Bytes> sealFrameForRelay(ByteView tag, ByteView body) const;

    // The relay phone's key: a fresh key pair, the shared secret, and the
    // answer's payload, signed with the TLS identity. Nothing when the key
    // does not derive.
    std::optional<WSPacket::Payload> acceptRelayKey(std::string_view peerKey);
    // The LAN phone's key from its "auth" packet: the extra "auth:success"
    // keys. Runs the RSA signing on `blocking`.
    boost::asio::awaitable<WSPacket::Payload> lanKeyPayload(WSPacket authPacket, boost::asio::any_io_executor blocking);
    // A text the phone sealed with the session of its road.
    std::optional<std::string> openText(std::string_view sealedBase64, const std::string& clientId) const;

    const E2ECrypto& e2e() const noexcept { return *e2e_; }
    const E2ECrypto& relayE2E() const noexcept { return *relayE2E_; }

private:
    std::optional<WSPacket> openEnvelope(const WSPacket& envelope, const std::string& clientId);

    DaemonContext& daemon_;
    std::shared_ptr<TLSCertificateManager> certificates_;
    std::shared_ptr<E2ECrypto> e2e_;
    std::shared_ptr<E2ECrypto> relayE2E_;
    // Declared after the two sessions they open.
    EnvelopeOpener lanEnvelopes_;
    EnvelopeOpener relayEnvelopes_;
};

}  // namespace bexil
