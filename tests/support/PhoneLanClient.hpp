#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shared/protocol/WSPacket.hpp"
#include "shared/util/Bytes.hpp"

namespace bexil::testing {

// A phone on the LAN: a blocking TLS WebSocket client for loopback tests.
// Certificates are not verified here; tests compare the fingerprint.
class PhoneLanClient {
public:
    PhoneLanClient();
    ~PhoneLanClient();
    PhoneLanClient(const PhoneLanClient&) = delete;
    PhoneLanClient& operator=(const PhoneLanClient&) = delete;

    // Throws when the TLS or WebSocket handshake fails.
    void connect(std::uint16_t port, const std::string& host = "127.0.0.1");
    void send(const WSPacket& packet);
    void sendText(const std::string& text);

    // The next text message as a packet; nothing when none comes in time or
    // the connection closes. Binary messages are skipped.
    std::optional<WSPacket> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The next packet with that action, skipping others.
    std::optional<WSPacket> receiveAction(WSAction action, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Whether the server closed the connection (waits up to `timeout`).
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The DER bytes of the certificate the server presented.
    const Bytes& peerCertificate() const noexcept { return peerCertificate_; }

    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Bytes peerCertificate_;
};

}  // namespace bexil::testing
