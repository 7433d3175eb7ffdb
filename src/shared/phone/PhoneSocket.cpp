/*
 * Runs one outgoing WebSocket link as coroutines: run() resolves, connects, does the TLS handshake
 * if asked, upgrades, and then delivers messages from readLoop. Texts pass through outgoing_,
 * which writeLoop drains; those sent before the link is open wait there until run() starts the
 * loop. Both fail() and close() set closed_, and nothing resets it, so an object serves one link.
 * The state has no lock, so open, sendText and close belong on the executor the coroutines use,
 * and it must not run handlers in parallel.
 */
#include "shared/phone/PhoneSocket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/x509.h>

#include "shared/phone/CertificatePins.hpp"

namespace bexil::phone {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Either plain or secure is filled by run(), and the other stays null, which is how later code
// tells the link types apart. The context is declared first so that it is destroyed after the
// stream built from it.
struct PhoneSocket::Streams {
    asio::ssl::context tlsContext{asio::ssl::context::tls_client};
    std::unique_ptr<websocket::stream<beast::tcp_stream>> plain;
    std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> secure;
};

namespace {

Bytes derOf(X509* cert) {
    // With a null output i2d_X509 only reports the length. The second call writes the bytes and
    // advances the pointer it is given, hence the separate cursor.
    int length = i2d_X509(cert, nullptr);
    if (length <= 0) return {};
    Bytes der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    i2d_X509(cert, &cursor);
    return der;
}

template <class Ws>
asio::awaitable<void> upgrade(Ws& ws, const std::string& host, const std::string& path) {
    // The size rule is ours (readLoop): the stream itself takes any length,
    // so an oversized message is dropped instead of ending the link.
    ws.read_message_max(0);
    // Must be set before the handshake, which this timeout then bounds.
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    co_await ws.async_handshake(host, path, asio::use_awaitable);
}

// Reads message by message in bounded pieces; a message longer than the
// limit is discarded piece by piece and never held whole.
template <class Ws>
asio::awaitable<void> readLoop(Ws& ws, std::weak_ptr<PhoneSocket> weak,
                               const std::function<void(bool, std::string)>& deliver) {
    constexpr std::size_t kPiece = 64 * 1024;
    beast::flat_buffer buffer;
    std::string message;
    bool oversized = false;
    for (;;) {
        co_await ws.async_read_some(buffer, kPiece, asio::use_awaitable);
        if (weak.expired()) co_return;
        // Checked before appending, so message stays within the limit. Exactly 4 MiB (64 full
        // pieces) is still delivered; one byte more drops the whole message.
        if (!oversized && message.size() + buffer.size() > PhoneSocket::kMaxMessageBytes) {
            oversized = true;
            // Swapping with an empty string releases the memory, which clear() need not do.
            std::string().swap(message);
        }
        if (!oversized) message += beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        // The oversized flag must survive until the last piece, or the tail of a dropped message
        // would be delivered as a message of its own.
        if (!ws.is_message_done()) continue;
        if (!oversized) deliver(!ws.got_text(), std::move(message));
        // The string was moved from or discarded; clearing gives it a known empty state for the
        // next message.
        message.clear();
        oversized = false;
    }
}

}  // namespace

std::shared_ptr<PhoneSocket> PhoneSocket::create(asio::any_io_executor executor) {
    return std::shared_ptr<PhoneSocket>(new PhoneSocket(std::move(executor)));
}

PhoneSocket::PhoneSocket(asio::any_io_executor executor)
    : executor_(std::move(executor)), streams_(std::make_unique<Streams>()) {}

PhoneSocket::~PhoneSocket() = default;

void PhoneSocket::open(Target target, Handlers handlers) {
    handlers_ = std::move(handlers);
    // An exception from any step of run(), including a read error much later, ends up here. After
    // close() fail() finds closed_ set and reports nothing.
    asio::co_spawn(executor_, run(std::move(target)), [self = shared_from_this()](std::exception_ptr e) {
        if (e) self->fail();
    });
}

asio::awaitable<void> PhoneSocket::run(Target target) {
    // Keeps the object alive while the coroutine is suspended, since the steps below use its
    // members.
    auto self = shared_from_this();
    tcp::resolver resolver(executor_);
    auto endpoints = co_await resolver.async_resolve(target.host, std::to_string(target.port), asio::use_awaitable);
    auto deliver = [this](bool binary, std::string data) {
        if (!closed_ && handlers_.onMessage) handlers_.onMessage(binary, std::move(data));
    };
    if (!target.tls) {
        streams_->plain = std::make_unique<websocket::stream<beast::tcp_stream>>(executor_);
        auto& ws = *streams_->plain;
        // One deadline for the connect. It is lifted before the upgrade because the WebSocket
        // stream has its own timeouts, and a leftover deadline would cut the running link.
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
        co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::use_awaitable);
        beast::get_lowest_layer(ws).expires_never();
        co_await upgrade(ws, target.host, target.path);
    } else {
        auto& context = streams_->tlsContext;
        if (target.pin || target.trustOnFirstUse) {
            // The pin alone decides: the daemon's certificate is its own, no authority vouches for it.
            context.set_verify_mode(asio::ssl::verify_peer);
            context.set_verify_callback([pin = target.pin](bool, asio::ssl::verify_context& ctx) {
                X509_STORE_CTX* store = ctx.native_handle();
                // Depth 0 is the leaf. Certificates above it are waved through whatever the
                // library's own verdict, so that the leaf comparison settles the result.
                if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
                X509* leaf = X509_STORE_CTX_get_current_cert(store);
                if (!leaf) return false;
                return !pin || certificateFingerprint(derOf(leaf)) == *pin;
            });
        } else {
            context.set_default_verify_paths();
            context.set_verify_mode(asio::ssl::verify_peer);
            context.set_verify_callback(asio::ssl::host_name_verification(target.host));
        }
        // Built after the verify settings, because the TLS session copies them from the context
        // when it is created.
        streams_->secure =
            std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(executor_, context);
        auto& ws = *streams_->secure;
        // The server name goes out in the first handshake message, so it has to be set before
        // async_handshake.
        SSL_set_tlsext_host_name(ws.next_layer().native_handle(), target.host.c_str());
        // These 30 seconds cover the connect and the TLS handshake together.
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
        co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::use_awaitable);
        co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        beast::get_lowest_layer(ws).expires_never();
        // The call hands over a reference of its own, which X509_free gives back. The copy is
        // stored before onOpen, so that handler can already read peerCertificate().
        if (X509* leaf = SSL_get1_peer_certificate(ws.next_layer().native_handle())) {
            peerCertificate_ = derOf(leaf);
            X509_free(leaf);
        }
        co_await upgrade(ws, target.host, target.path);
    }
    // A close() during the steps above may not have interrupted them; this check keeps such a link
    // from being marked open.
    if (closed_) co_return;
    open_ = true;
    if (handlers_.onOpen) handlers_.onOpen();
    // onOpen may itself call sendText, which starts a writer because open_ is already true;
    // writing_ then prevents a second one here.
    if (!outgoing_.empty() && !writing_) {
        // Marked before the loop first runs, so a send meanwhile starts no second writer.
        writing_ = true;
        asio::co_spawn(executor_, writeLoop(), asio::detached);
    }
    std::weak_ptr<PhoneSocket> weak = self;
    // deliver becomes a temporary std::function that readLoop holds by reference. It lives as long
    // as this co_await expression, so the call must not be split from its await.
    if (streams_->plain)
        co_await readLoop(*streams_->plain, weak, deliver);
    else
        co_await readLoop(*streams_->secure, weak, deliver);
}

void PhoneSocket::sendText(std::string text) {
    if (closed_) return;
    outgoing_.push_back(std::move(text));
    if (open_ && !writing_) {
        writing_ = true;
        asio::co_spawn(executor_, writeLoop(), [self = shared_from_this()](std::exception_ptr e) {
            if (e) self->fail();
        });
    }
}

// The stream permits one write at a time, so a single loop sends in queue order. Texts pushed
// while a write is pending are picked up by the next pass.
asio::awaitable<void> PhoneSocket::writeLoop() {
    auto self = shared_from_this();
    while (!outgoing_.empty() && !closed_) {
        // Moved into a local because the write refers to this memory until it completes.
        std::string text = std::move(outgoing_.front());
        outgoing_.pop_front();
        if (streams_->plain) {
            streams_->plain->text(true);
            co_await streams_->plain->async_write(asio::buffer(text), asio::use_awaitable);
        } else {
            streams_->secure->text(true);
            co_await streams_->secure->async_write(asio::buffer(text), asio::use_awaitable);
        }
    }
    writing_ = false;
}

// Handlers are taken out before onFailed runs, so the failure is reported at most once and the
// callback sees an already closed socket.
void PhoneSocket::fail() {
    writing_ = false;
    if (closed_) return;
    closed_ = true;
    auto handlers = std::move(handlers_);
    handlers_ = {};
    if (handlers.onFailed) handlers.onFailed();
}

void PhoneSocket::close() {
    if (closed_) return;
    closed_ = true;
    handlers_ = {};
    auto self = shared_from_this();
    // Holding self keeps the streams alive until the closing handshake has finished. An unopened
    // link skips that handshake and closes its socket directly, which aborts a pending connect.
    auto done = [self](beast::error_code) {
        beast::error_code ignored;
        if (self->streams_->plain) beast::get_lowest_layer(*self->streams_->plain).socket().close(ignored);
        if (self->streams_->secure) beast::get_lowest_layer(*self->streams_->secure).socket().close(ignored);
    };
    if (open_ && streams_->plain)
        streams_->plain->async_close(websocket::close_code::going_away, done);
    else if (open_ && streams_->secure)
        streams_->secure->async_close(websocket::close_code::going_away, done);
    else
        done({});
}

}  // namespace bexil::phone
