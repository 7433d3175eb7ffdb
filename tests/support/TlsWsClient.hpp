#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "shared/protocol/WSPacket.hpp"
#include "shared/util/Bytes.hpp"
#include "support/Eventually.hpp"

namespace bexil::testing {

// A phone stand-in for tests and benchmarks: a TLS WebSocket client on its
// own io_context, driven with blocking calls that take a time limit. It
// trusts any certificate (the tests check the fingerprint themselves) and
// keeps what it receives in arrival order.
class TlsWsClient {
public:
    struct Options {
        // 0 leaves the TLS version to OpenSSL; TLS1_2_VERSION pins 1.2.
        int maxTlsVersion = 0;
        // False: nothing is read from the socket, like a phone that hangs.
        bool readIncoming = true;
        std::chrono::milliseconds timeout = scaled(std::chrono::seconds(5));
    };

    struct Message {
        bool binary = false;
        std::string data;
    };

    TlsWsClient();
    ~TlsWsClient();
    TlsWsClient(const TlsWsClient&) = delete;
    TlsWsClient& operator=(const TlsWsClient&) = delete;

    // TCP, TLS and the WebSocket upgrade. Throws boost::system::system_error
    // when any of them fails or the time runs out.
    void connect(const std::string& host, std::uint16_t port, Options options);
    void connect(const std::string& host, std::uint16_t port) { connect(host, port, Options{}); }

    void sendText(std::string_view text);
    void sendBinary(ByteView bytes);
    void sendPacket(const WSPacket& packet) { sendText(packet.encode()); }
    // One text message as `pieces` frames with `pause` between them.
    void sendTextInPieces(std::string_view text, std::size_t pieces, std::chrono::milliseconds pause);
    // Starts reading for a client connected with readIncoming off; until
    // then it answers no ping either.
    void startReading() { armRead(); }

    // The next message, or nothing when the time runs out or the connection
    // has closed.
    std::optional<Message> read(std::chrono::milliseconds timeout = scaled(std::chrono::milliseconds(5000)));
    // The next text message decoded as a packet.
    std::optional<WSPacket> readPacket(std::chrono::milliseconds timeout = scaled(std::chrono::milliseconds(5000)));
    // True once the server has closed the connection within the time limit
    // (messages that arrive meanwhile stay queued for read()).
    bool waitClosed(std::chrono::milliseconds timeout = scaled(std::chrono::milliseconds(5000)));
    bool isClosed() const noexcept { return closed_; }

    // Sends a WebSocket ping and waits for the pong: a server answers only
    // once its side of the upgrade is done and it reads.
    bool pingRoundTrip(std::chrono::milliseconds timeout = scaled(std::chrono::milliseconds(5000)));

    // Sends "auth" with the token (and optional "e2ePublicKey") and returns
    // the answer.
    std::optional<WSPacket> authenticate(std::string_view token, std::optional<std::string> e2ePublicKey = {});

    // The DER certificate the server presented in the TLS handshake.
    const Bytes& peerCertificateDER() const noexcept { return peerCertificate_; }
    // "TLSv1.3" and the like.
    std::string tlsVersion() const;
    // The TCP segments that have reached this client's socket so far.
    std::uint32_t segmentsReceived() const;

    // Sends a close frame and waits briefly for the server's answer.
    void close();

private:
    void armRead();
    void runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    boost::asio::io_context io_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    std::unique_ptr<boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>> ws_;
    boost::beast::flat_buffer buffer_;
    std::deque<Message> received_;
    Bytes peerCertificate_;
    bool closed_ = false;
    bool reading_ = false;
    bool ponged_ = false;
};

}  // namespace bexil::testing
