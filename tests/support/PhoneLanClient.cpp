#include "support/PhoneLanClient.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/x509.h>

namespace bexil::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct PhoneLanClient::Impl {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws;
    bool closed = false;

    // Runs one asynchronous step with a deadline; false when it timed out or
    // failed.
    template <class Start>
    bool step(std::chrono::milliseconds timeout, Start&& start, beast::error_code& ec) {
        bool done = false;
        start([&](beast::error_code e, std::size_t = 0) {
            ec = e;
            done = true;
        });
        io.restart();
        io.run_for(timeout);
        if (!done) {
            beast::get_lowest_layer(*ws).cancel();
            io.restart();
            io.run();
            return false;
        }
        return !ec;
    }
};

PhoneLanClient::PhoneLanClient() : impl_(std::make_unique<Impl>()) {
    impl_->tls.set_verify_mode(asio::ssl::verify_none);
    impl_->tls.set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
}

PhoneLanClient::~PhoneLanClient() { close(); }

void PhoneLanClient::connect(std::uint16_t port, const std::string& host) {
    impl_->ws = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(impl_->io, impl_->tls);
    auto& tcp = beast::get_lowest_layer(*impl_->ws);
    tcp.expires_after(std::chrono::seconds(5));
    tcp.connect(asio::ip::tcp::endpoint(asio::ip::make_address(host), port));
    impl_->ws->next_layer().handshake(asio::ssl::stream_base::client);
    if (X509* cert = SSL_get1_peer_certificate(impl_->ws->next_layer().native_handle())) {
        unsigned char* der = nullptr;
        int length = i2d_X509(cert, &der);
        if (length > 0) peerCertificate_.assign(der, der + length);
        OPENSSL_free(der);
        X509_free(cert);
    }
    impl_->ws->read_message_max(4 * 1024 * 1024);
    impl_->ws->handshake(host, "/");
    tcp.expires_never();
}

void PhoneLanClient::send(const WSPacket& packet) { sendText(packet.encode()); }

void PhoneLanClient::sendText(const std::string& text) {
    impl_->ws->text(true);
    impl_->ws->write(asio::buffer(text));
}

std::optional<WSPacket> PhoneLanClient::receive(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!impl_->closed) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        beast::flat_buffer buffer;
        beast::error_code ec;
        bool ok = impl_->step(
            left, [&](auto handler) { impl_->ws->async_read(buffer, handler); }, ec);
        if (!ok) {
            if (ec) impl_->closed = true;
            return std::nullopt;
        }
        if (!impl_->ws->got_text()) continue;
        try {
            return WSPacket::decode(beast::buffers_to_string(buffer.data()));
        } catch (const std::exception&) {
            continue;
        }
    }
    return std::nullopt;
}

std::optional<WSPacket> PhoneLanClient::receiveAction(WSAction action, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto packet = receive(left);
        if (!packet) return std::nullopt;
        if (packet->action() == action) return packet;
    }
}

bool PhoneLanClient::waitClosed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!impl_->closed) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        receive(left);
    }
    return true;
}

void PhoneLanClient::close() {
    if (!impl_->ws || impl_->closed) return;
    impl_->closed = true;
    beast::error_code ec;
    impl_->step(
        std::chrono::seconds(2),
        [&](auto handler) { impl_->ws->async_close(websocket::close_code::normal, handler); }, ec);
    beast::get_lowest_layer(*impl_->ws).close();
}

}  // namespace bexil::testing
