#pragma once

#include <memory>

#include "daemon/core/RelayClient.hpp"
#include "daemon/core/RelayLink.hpp"

namespace bexil {

// The real relay client as the daemon's relay link.
class RelayClientLink final : public RelayLink {
public:
    explicit RelayClientLink(std::shared_ptr<RelayClient> client) : client_(std::move(client)) {}

    boost::asio::awaitable<bool> isConnected() override;
    void sendText(std::string text) override;
    void sendPacedText(std::string text, SendReceipt receipt) override;
    void sendBinary(Bytes bytes, std::function<void(bool sent)> done) override;
    boost::asio::awaitable<void> setCallbacks(Callbacks callbacks) override;
    boost::asio::awaitable<void> connect(std::string token, std::optional<MachineAuthIdentity> identity) override;
    boost::asio::awaitable<void> forceReconnect() override;
    boost::asio::awaitable<void> setAuthToken(std::string token) override;
    boost::asio::awaitable<void> disconnect() override;

    const std::shared_ptr<RelayClient>& client() const noexcept { return client_; }

private:
    std::shared_ptr<RelayClient> client_;
};

}  // namespace bexil
