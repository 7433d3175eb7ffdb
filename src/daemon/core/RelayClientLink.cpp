#include "daemon/core/RelayClientLink.hpp"

namespace bexil {
namespace asio = boost::asio;

asio::awaitable<bool> RelayClientLink::isConnected() { co_return client_->isConnected(); }

void RelayClientLink::sendText(std::string text) { client_->sendText(std::move(text)); }

void RelayClientLink::sendPacedText(std::string text, SendReceipt receipt) {
    client_->sendPacedText(std::move(text), std::move(receipt));
}

void RelayClientLink::sendBinary(Bytes bytes, std::function<void(bool)> done) {
    client_->sendBinary(std::move(bytes), std::move(done));
}

// The four land on the client's strand ahead of anything asked of it later.
asio::awaitable<void> RelayClientLink::setCallbacks(Callbacks callbacks) {
    client_->setOnPacketReceived(std::move(callbacks.onPacketReceived));
    client_->setOnBinaryReceived(std::move(callbacks.onBinaryReceived));
    client_->setOnConnectionStateChanged(std::move(callbacks.onConnectionStateChanged));
    client_->setOnDisconnected(std::move(callbacks.onDisconnected));
    co_return;
}

asio::awaitable<void> RelayClientLink::connect(std::string token, std::optional<MachineAuthIdentity> identity) {
    co_await client_->connect(std::move(token), std::move(identity));
}

asio::awaitable<void> RelayClientLink::forceReconnect() { co_await client_->forceReconnect(); }

asio::awaitable<void> RelayClientLink::setAuthToken(std::string token) {
    client_->setAuthToken(std::move(token));
    co_return;
}

asio::awaitable<void> RelayClientLink::disconnect() { co_await client_->disconnect(); }

}  // namespace bexil
