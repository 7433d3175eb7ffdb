#include "platform/BeastHttpClient.hpp"

#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

namespace bexil {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Kind = HttpError::Kind;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

struct Connection {
    std::optional<beast::tcp_stream> plain;
    std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
    beast::flat_buffer buffer;
    SteadyTime idleSince{};

    beast::tcp_stream& tcp() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
};

struct Target {
    std::string host;  // without brackets
    std::string port;
    bool secure = false;
    bool literal = false;  // an IP address, not a name
    std::string key;
};

// "host:port", an IPv6 host in brackets.
std::string serverName(const Target& target) {
    auto host = target.host.find(':') == std::string::npos ? target.host : "[" + target.host + "]";
    return host + ":" + target.port;
}

Target targetOf(const boost::urls::url& url) {
    Target t;
    t.secure = url.scheme_id() == boost::urls::scheme::https;
    switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
        t.host = url.host_ipv4_address().to_string();
        t.literal = true;
        break;
    case boost::urls::host_type::ipv6:
        t.host = url.host_ipv6_address().to_string();
        t.literal = true;
        break;
    default: t.host = url.host(); break;
    }
    t.port = url.has_port() ? std::string(url.port()) : (t.secure ? "443" : "80");
    t.key = (t.secure ? "https://" : "http://") + t.host + ":" + t.port;
    return t;
}

bool isStale(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == asio::error::connection_aborted ||
           ec == ssl::error::stream_truncated;
}

HttpError transferError(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return HttpError(Kind::timedOut, "The request timed out.");
    if (ec == http::error::body_limit || ec == http::error::header_limit)
        return HttpError(Kind::badResponse, "The server's answer is too large.");
    if (ec.category() == boost::system::error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream)
        return HttpError(Kind::badResponse, "The server's answer is not valid HTTP.");
    return HttpError(Kind::connectionLost, "The network connection was lost: " + ec.message());
}

}  // namespace

struct BeastHttpClient::Pool {
    asio::any_io_executor executor;
    Options options;
    ssl::context tlsContext{ssl::context::tls_client};
    std::once_flag systemTrustLoaded;
    mutable std::mutex mutex;
    std::map<std::string, std::deque<std::unique_ptr<Connection>>> idle;

    std::unique_ptr<Connection> take(const std::string& key) {
        std::lock_guard lock(mutex);
        auto it = idle.find(key);
        if (it == idle.end()) return nullptr;
        auto now = std::chrono::steady_clock::now();
        while (!it->second.empty()) {
            auto conn = std::move(it->second.back());
            it->second.pop_back();
            if (now - conn->idleSince < options.idleTimeout) return conn;
        }
        return nullptr;
    }

    void put(const std::string& key, std::unique_ptr<Connection> conn) {
        if (options.maxIdlePerHost == 0) return;
        conn->idleSince = std::chrono::steady_clock::now();
        conn->tcp().expires_never();
        std::lock_guard lock(mutex);
        auto& list = idle[key];
        if (list.size() >= options.maxIdlePerHost) list.pop_front();
        list.push_back(std::move(conn));
    }

    asio::awaitable<std::unique_ptr<Connection>> connect(const Target& target, SteadyTime deadline) {
        boost::system::error_code ec;
        tcp::resolver::results_type endpoints;
        if (target.literal) {
            auto address = asio::ip::make_address(target.host);
            endpoints = tcp::resolver::results_type::create(
                tcp::endpoint(address, static_cast<std::uint16_t>(std::stoi(target.port))), target.host, target.port);
        } else {
            tcp::resolver resolver(executor);
            asio::steady_timer guard(executor, deadline);
            guard.async_wait([&resolver](boost::system::error_code e) {
                if (!e) resolver.cancel();
            });
            endpoints = co_await resolver.async_resolve(target.host, target.port,
                                                        asio::redirect_error(asio::use_awaitable, ec));
            guard.cancel();
            if (ec == asio::error::operation_aborted) throw HttpError(Kind::timedOut, "The request timed out.");
            if (ec) throw HttpError(Kind::cannotConnect, "A server with the specified host name could not be found.");
        }
        // Plain http is for loopback only, and a name must not lead elsewhere.
        if (!target.secure)
            for (auto& entry : endpoints)
                if (!entry.endpoint().address().is_loopback())
                    throw HttpError(Kind::invalidRequest, "Plain http is allowed to loopback hosts only.");

        auto conn = std::make_unique<Connection>();
        if (target.secure) {
            // The system's trust store takes tens of milliseconds to read:
            // only a client that speaks TLS pays for it, at its first use.
            std::call_once(systemTrustLoaded, [this] {
                boost::system::error_code trustError;
                tlsContext.set_default_verify_paths(trustError);
                if (trustError) throw HttpError(Kind::tls, "The TLS connection could not be set up.");
            });
            conn->tls.emplace(executor, tlsContext);
        } else {
            conn->plain.emplace(executor);
        }
        auto& stream = conn->tcp();
        stream.expires_at(deadline);
        co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == beast::error::timeout) throw HttpError(Kind::timedOut, "The request timed out.");
        // The server's address, so the user knows which one is down.
        if (ec)
            throw HttpError(Kind::cannotConnect,
                            "Could not connect to the server " + serverName(target) + ": " + ec.message());
        stream.socket().set_option(tcp::no_delay(true), ec);

        if (target.secure) {
            auto* handle = conn->tls->native_handle();
            if (!target.literal && !SSL_set_tlsext_host_name(handle, target.host.c_str()))
                throw HttpError(Kind::tls, "The TLS connection could not be set up.");
            conn->tls->set_verify_mode(ssl::verify_peer);
            conn->tls->set_verify_callback(ssl::host_name_verification(target.host));
            co_await conn->tls->async_handshake(ssl::stream_base::client,
                                                asio::redirect_error(asio::use_awaitable, ec));
            if (ec == beast::error::timeout) throw HttpError(Kind::timedOut, "The request timed out.");
            if (ec) throw HttpError(Kind::tls, "A secure connection to the server cannot be made: " + ec.message());
        }
        co_return conn;
    }
};

BeastHttpClient::BeastHttpClient(asio::any_io_executor executor, Options options) : pool_(std::make_shared<Pool>()) {
    pool_->executor = std::move(executor);
    pool_->options = std::move(options);
    auto& ctx = pool_->tlsContext;
    ctx.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    if (pool_->options.extraTrustedPem) ctx.add_certificate_authority(asio::buffer(*pool_->options.extraTrustedPem));
}

BeastHttpClient::BeastHttpClient(asio::any_io_executor executor) : BeastHttpClient(std::move(executor), Options{}) {}

BeastHttpClient::~BeastHttpClient() = default;

std::size_t BeastHttpClient::idleConnectionCount() const {
    std::lock_guard lock(pool_->mutex);
    std::size_t n = 0;
    for (auto& [key, list] : pool_->idle) n += list.size();
    return n;
}

asio::awaitable<HttpResponse> BeastHttpClient::send(HttpRequest request) {
    validateHttpRequest(request);
    auto pool = pool_;
    auto deadline = std::chrono::steady_clock::now() + request.timeout;
    auto target = targetOf(request.url);

    http::request<http::string_body> req;
    req.version(11);
    req.method_string(request.method);
    std::string path(request.url.encoded_target());
    req.target(path.empty() || path.front() != '/' ? "/" + path : path);
    req.set(http::field::host, request.url.encoded_host_and_port());
    req.set(http::field::user_agent, "Bexil");
    for (auto& h : request.headers) req.set(h.name, h.value);
    req.keep_alive(true);
    req.body() = std::move(request.body);
    auto onProgress = std::move(request.onProgress);
    if (!req.body().empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH")
        req.prepare_payload();
    bool head = request.method == "HEAD";
    bool headOnly = request.headOnly;

    for (int attempt = 0;; ++attempt) {
        auto conn = pool->take(target.key);
        bool reused = conn != nullptr;
        if (!conn) conn = co_await pool->connect(target, deadline);
        conn->tcp().expires_at(deadline);

        boost::system::error_code ec;
        http::response_parser<http::string_body> parser;
        // A body left unread may announce any length.
        if (headOnly)
            parser.body_limit(boost::none);
        else
            parser.body_limit(pool->options.maxBodyBytes);
        parser.header_limit(64 * 1024);
        if (head) parser.skip(true);
        if (conn->tls)
            co_await http::async_write(*conn->tls, req, asio::redirect_error(asio::use_awaitable, ec));
        else
            co_await http::async_write(*conn->plain, req, asio::redirect_error(asio::use_awaitable, ec));
        // A probe stops at the head; a caller that follows the body reads it
        // piece by piece after the head, so it sees the body arrive.
        const bool byPieces = onProgress && !head;
        if (!ec && (headOnly || byPieces)) {
            if (conn->tls)
                co_await http::async_read_header(*conn->tls, conn->buffer, parser,
                                                 asio::redirect_error(asio::use_awaitable, ec));
            else
                co_await http::async_read_header(*conn->plain, conn->buffer, parser,
                                                 asio::redirect_error(asio::use_awaitable, ec));
        }
        if (!ec && byPieces && !headOnly) {
            // What is left to come, once the head is read, is the whole body.
            std::uint64_t total = parser.content_length().value_or(0);
            while (!ec && !parser.is_done()) {
                if (conn->tls)
                    co_await http::async_read_some(*conn->tls, conn->buffer, parser,
                                                   asio::redirect_error(asio::use_awaitable, ec));
                else
                    co_await http::async_read_some(*conn->plain, conn->buffer, parser,
                                                   asio::redirect_error(asio::use_awaitable, ec));
                if (!ec) onProgress(parser.get().body().size(), total);
            }
        } else if (!ec && !headOnly) {
            if (conn->tls)
                co_await http::async_read(*conn->tls, conn->buffer, parser,
                                          asio::redirect_error(asio::use_awaitable, ec));
            else
                co_await http::async_read(*conn->plain, conn->buffer, parser,
                                          asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) {
            // A kept connection the server has closed meanwhile fails before
            // any answer; the request never reached it, so one more try on
            // a new connection is safe.
            if (reused && attempt == 0 && !parser.got_some() && isStale(ec)) continue;
            throw transferError(ec);
        }

        auto& res = parser.get();
        HttpResponse response;
        response.status = static_cast<int>(res.result_int());
        for (auto& field : res)
            response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
        response.body = std::move(res.body());
        // A connection whose body was left unread is closed here, as it goes.
        if (!headOnly && res.keep_alive() && conn->buffer.size() == 0) pool->put(target.key, std::move(conn));
        co_return response;
    }
}

}  // namespace bexil
