#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/MachineAuthIdentity.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/Bytes.hpp"
#include "shared/util/SendReceipt.hpp"

namespace bexil {

// The daemon's side of the cloud relay link: connecting with the machine's
// identity, the keep-alive's forced reconnects and token updates, and the
// frames that reply routing, broadcasts and the frame sender hand it. The
// link does no end-to-end sealing: routing seals before handing packets over.
class RelayLink {
public:
    // Called on the link's own strand; the daemon's versions post to the
    // main actor.
    struct Callbacks {
        std::function<void(WSPacket)> onPacketReceived;
        std::function<void(Bytes)> onBinaryReceived;
        std::function<void(bool connected, int attempts)> onConnectionStateChanged;
        // The link was up and disconnect() closed it; nothing reconnects.
        std::function<void()> onDisconnected;
    };

    virtual ~RelayLink() = default;

    // Whether the link is up, read on the link's strand.
    virtual boost::asio::awaitable<bool> isConnected() = 0;

    // One text frame when a socket exists; dropped otherwise. Fire and
    // forget; frames leave in the order of the calls.
    virtual void sendText(std::string text) = 0;
    // The same, holding `receipt` until the frame is written or dropped; a
    // link without a queue of its own lets it go at once.
    virtual void sendPacedText(std::string text, SendReceipt receipt) {
        receipt.reset();
        sendText(std::move(text));
    }

    // One binary frame; `done(sent)` reports whether it went out (false
    // without a socket). `done` may be empty.
    virtual void sendBinary(Bytes bytes, std::function<void(bool sent)> done) = 0;

    // Replaces the callbacks.
    virtual boost::asio::awaitable<void> setCallbacks(Callbacks callbacks) = 0;

    // Opens a new connection with this access token; an identity given
    // replaces the one kept from before, none keeps it. Returns once the
    // socket is started and the auth frame handed to it, without waiting
    // for the relay; frames sent meanwhile follow the auth frame.
    virtual boost::asio::awaitable<void> connect(std::string token, std::optional<MachineAuthIdentity> identity) = 0;

    // Drops the current connection and opens a new one at once with a
    // freshly refreshed token; nothing after disconnect().
    virtual boost::asio::awaitable<void> forceReconnect() = 0;

    // The token the next connect uses; the open connection is left alone.
    virtual boost::asio::awaitable<void> setAuthToken(std::string token) = 0;

    // Closes the link and stops reconnecting until it is connected again.
    virtual boost::asio::awaitable<void> disconnect() = 0;

    void send(const WSPacket& packet) { sendText(packet.encode()); }
};

// A link that is never up: every frame is dropped.
class DisconnectedRelayLink final : public RelayLink {
public:
    boost::asio::awaitable<bool> isConnected() override { co_return false; }
    void sendText(std::string) override {}
    void sendBinary(Bytes, std::function<void(bool)> done) override {
        if (done) done(false);
    }
    boost::asio::awaitable<void> setCallbacks(Callbacks) override { co_return; }
    boost::asio::awaitable<void> connect(std::string, std::optional<MachineAuthIdentity>) override { co_return; }
    boost::asio::awaitable<void> forceReconnect() override { co_return; }
    boost::asio::awaitable<void> setAuthToken(std::string) override { co_return; }
    boost::asio::awaitable<void> disconnect() override { co_return; }
};

}  // namespace bexil
