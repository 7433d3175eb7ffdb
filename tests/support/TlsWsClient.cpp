#include "support/TlsWsClient.hpp"
#include "support/Eventually.hpp"
#include "support/TcpSegments.hpp"

#include <thread>

#include <map>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace bexil::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Making an SSL_CTX costs milliseconds; clients with the same options share one.
std::shared_ptr<asio::ssl::context> sharedContext(int maxTlsVersion) {
    static std::mutex mutex;
    static std::map<int, std::shared_ptr<asio::ssl::context>> contexts;
    std::lock_guard lock(mutex);
    auto& context = contexts[maxTlsVersion];
    if (!context) {
        context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        context->set_verify_mode(asio::ssl::verify_none);
        if (maxTlsVersion != 0) SSL_CTX_set_max_proto_version(context->native_handle(), maxTlsVersion);
    }
    return context;
}

}  // namespace

TlsWsClient::TlsWsClient() = default;

TlsWsClient::~TlsWsClient() {
    if (ws_) {
        beast::error_code ec;
        beast::get_lowest_layer(*ws_).close(ec);
    }
}

void TlsWsClient::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return;
        if (io_.stopped()) io_.restart();
        io_.run_one_for(deadline - now);
    }
}

void TlsWsClient::connect(const std::string& host, std::uint16_t port, Options options) {
    tls_ = sharedContext(options.maxTlsVersion);
    ws_ = std::make_unique<websocket::stream<asio::ssl::stream<tcp::socket>>>(io_, *tls_);
    ws_->read_message_max(64 * 1024 * 1024);

    beast::error_code result = asio::error::timed_out;
    bool finished = false;
    auto fail = [&](beast::error_code ec) {
        result = ec;
        finished = true;
    };
    tcp::endpoint endpoint(asio::ip::make_address(host), port);
    beast::get_lowest_layer(*ws_).async_connect(endpoint, [&](beast::error_code ec) {
        if (ec) return fail(ec);
        beast::error_code ignored;
        beast::get_lowest_layer(*ws_).set_option(tcp::no_delay(true), ignored);
        ws_->next_layer().async_handshake(asio::ssl::stream_base::client, [&](beast::error_code ec) {
            if (ec) return fail(ec);
            ws_->async_handshake(host, "/", [&](beast::error_code ec) { fail(ec); });
        });
    });
    runUntil([&] { return finished; }, options.timeout);
    if (!finished) {
        beast::error_code ignored;
        beast::get_lowest_layer(*ws_).close(ignored);
        runUntil([&] { return finished; }, scaled(std::chrono::milliseconds(1000)));
        throw boost::system::system_error(asio::error::timed_out);
    }
    if (result) throw boost::system::system_error(result);

    if (X509* cert = SSL_get1_peer_certificate(ws_->next_layer().native_handle())) {
        int length = i2d_X509(cert, nullptr);
        peerCertificate_.resize(static_cast<std::size_t>(std::max(length, 0)));
        unsigned char* p = peerCertificate_.data();
        i2d_X509(cert, &p);
        X509_free(cert);
    }
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) ponged_ = true;
    });
    if (options.readIncoming) armRead();
}

bool TlsWsClient::pingRoundTrip(std::chrono::milliseconds timeout) {
    if (closed_) return false;
    ponged_ = false;
    ws_->async_ping({}, [this](beast::error_code ec) {
        if (ec) closed_ = true;
    });
    runUntil([&] { return ponged_ || closed_; }, timeout);
    return ponged_;
}

std::string TlsWsClient::tlsVersion() const {
    if (!ws_) return {};
    return SSL_get_version(const_cast<SSL*>(ws_->next_layer().native_handle()));
}

std::uint32_t TlsWsClient::segmentsReceived() const {
    if (!ws_) return 0;
    return tcpSegmentsIn(const_cast<TlsWsClient*>(this)->ws_->next_layer().next_layer().native_handle());
}

void TlsWsClient::armRead() {
    if (reading_ || closed_) return;
    reading_ = true;
    ws_->async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        reading_ = false;
        if (ec) {
            closed_ = true;
            return;
        }
        received_.push_back(Message{ws_->got_binary(), beast::buffers_to_string(buffer_.data())});
        buffer_.consume(buffer_.size());
        armRead();
    });
}

void TlsWsClient::sendText(std::string_view text) {
    if (closed_) return;
    ws_->text(true);
    bool done = false;
    ws_->async_write(asio::buffer(text.data(), text.size()), [&](beast::error_code ec, std::size_t) {
        if (ec) closed_ = true;
        done = true;
    });
    runUntil([&] { return done; }, scaled(std::chrono::milliseconds(5000)));
}

void TlsWsClient::sendTextInPieces(std::string_view text, std::size_t pieces, std::chrono::milliseconds pause) {
    if (closed_ || pieces == 0) return;
    ws_->text(true);
    std::size_t size = (text.size() + pieces - 1) / pieces;
    for (std::size_t start = 0; start < text.size() && !closed_; start += size) {
        if (start > 0) std::this_thread::sleep_for(pause);
        auto piece = text.substr(start, size);
        bool last = start + size >= text.size();
        bool done = false;
        ws_->async_write_some(last, asio::buffer(piece.data(), piece.size()), [&](beast::error_code ec, std::size_t) {
            if (ec) closed_ = true;
            done = true;
        });
        runUntil([&] { return done; }, scaled(std::chrono::milliseconds(5000)));
    }
}

void TlsWsClient::sendBinary(ByteView bytes) {
    if (closed_) return;
    ws_->binary(true);
    bool done = false;
    ws_->async_write(asio::buffer(bytes.data(), bytes.size()), [&](beast::error_code ec, std::size_t) {
        if (ec) closed_ = true;
        done = true;
    });
    runUntil([&] { return done; }, scaled(std::chrono::milliseconds(5000)));
}

std::optional<TlsWsClient::Message> TlsWsClient::read(std::chrono::milliseconds timeout) {
    runUntil([&] { return !received_.empty() || closed_; }, timeout);
    if (received_.empty()) return std::nullopt;
    Message message = std::move(received_.front());
    received_.pop_front();
    return message;
}

std::optional<WSPacket> TlsWsClient::readPacket(std::chrono::milliseconds timeout) {
    auto message = read(timeout);
    if (!message || message->binary) return std::nullopt;
    try {
        return WSPacket::decode(message->data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool TlsWsClient::waitClosed(std::chrono::milliseconds timeout) {
    runUntil([&] { return closed_; }, timeout);
    return closed_;
}

std::optional<WSPacket> TlsWsClient::authenticate(std::string_view token, std::optional<std::string> e2ePublicKey) {
    WSPacket::Payload payload{{"token", std::string(token)}};
    if (e2ePublicKey) payload["e2ePublicKey"] = *e2ePublicKey;
    sendPacket(WSPacket(WSAction::auth, std::move(payload)));
    return readPacket();
}

void TlsWsClient::close() {
    if (!ws_ || closed_) return;
    bool done = false;
    ws_->async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
    runUntil([&] { return done || closed_; }, scaled(std::chrono::milliseconds(2000)));
    closed_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).close(ec);
}

}  // namespace bexil::testing
