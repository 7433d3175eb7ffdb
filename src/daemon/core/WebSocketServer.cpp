#include "daemon/core/WebSocketServer.hpp"

#include <boost/asio/ssl/context.hpp>

#include "daemon/core/TLSCertificateManager.hpp"
#include "platform/PortReclaimer.hpp"

namespace bexil {

class WebSocketServer::Connection {};

std::shared_ptr<WebSocketServer> WebSocketServer::create(boost::asio::any_io_executor executor, Clock& clock,
                                                         std::shared_ptr<TLSCertificateManager> certificates,
                                                         std::shared_ptr<PortReclaimer> portReclaimer,
                                                         std::uint16_t port, bool tlsEnabled,
                                                         ValidateToken validateToken) {
    return std::shared_ptr<WebSocketServer>(new WebSocketServer(std::move(executor), clock, std::move(certificates),
                                                                std::move(portReclaimer), port, tlsEnabled,
                                                                std::move(validateToken)));
}

WebSocketServer::WebSocketServer(boost::asio::any_io_executor executor, Clock& clock,
                                 std::shared_ptr<TLSCertificateManager> certificates,
                                 std::shared_ptr<PortReclaimer> portReclaimer, std::uint16_t port, bool tlsEnabled,
                                 ValidateToken validateToken)
    : executor_(executor),
      strand_(boost::asio::make_strand(executor)),
      clock_(clock),
      certificates_(std::move(certificates)),
      portReclaimer_(std::move(portReclaimer)),
      requestedPort_(port),
      tlsEnabled_(tlsEnabled),
      validateToken_(std::move(validateToken)) {}

WebSocketServer::~WebSocketServer() = default;

boost::asio::awaitable<void> WebSocketServer::start() {
    throw WebSocketServerError("The LAN server is not built yet");
    co_return;
}
boost::asio::awaitable<void> WebSocketServer::stop() { co_return; }
void WebSocketServer::send(const WSPacket&, const std::string&) {}
void WebSocketServer::broadcast(const WSPacket&) {}
void WebSocketServer::broadcastBinary(Bytes) {}
void WebSocketServer::broadcastBinary(std::shared_ptr<const Bytes>) {}
void WebSocketServer::disconnect(const std::string&) {}
std::uint16_t WebSocketServer::port() const { return 0; }
std::optional<std::string> WebSocketServer::certificateFingerprint() const { return std::nullopt; }
boost::asio::awaitable<std::set<std::string>> WebSocketServer::authenticatedClients() { co_return std::set<std::string>{}; }
boost::asio::awaitable<std::size_t> WebSocketServer::connectionCount() { co_return std::size_t{0}; }
std::string WebSocketServer::hostKey(const boost::asio::ip::address& address) { return address.to_string(); }
bool WebSocketServer::isAllowedSource(std::string_view) { return false; }

}  // namespace bexil
