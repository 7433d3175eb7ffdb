/*
 * Runs the HTTP client against servers on the loopback address and checks its answers, connection
 * reuse, refusals and error kinds. A test drives the client's coroutine to its end with
 * runAwaitable on its own io_context, while TlsServer and the HEAD test's server work on threads
 * of their own. What happened on the wire is judged from two sides: the client's count of idle
 * connections, and what the server recorded, such as requests received or connections accepted.
 * The certificates for the TLS tests are made in memory, so the same PEM can be served by the
 * server and trusted by the client.
 */
#include "platform/BeastHttpClient.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "support/EndlessHttpServer.hpp"
#include "support/RunAwaitable.hpp"
#include "support/standin/StandinBackend.hpp"
#include "support/Eventually.hpp"

namespace bexil {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using testing::runAwaitable;
using tcp = asio::ip::tcp;

// The text must be an absolute URI with a scheme: on a parse failure value() throws, which ends
// the test. The url object holds its own copy, so it does not depend on the text afterwards.
boost::urls::url urlOf(const std::string& text) { return boost::urls::url(boost::urls::parse_uri(text).value()); }

// Sets nothing but the URL. Method, timeout and the other fields keep HttpRequest's defaults, and
// the first test shows that such a request goes out as GET.
HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.url = urlOf(url);
    return request;
}

// A self-signed P-256 certificate for the given alternative names, as PEM.
struct TestIdentity {
    std::string certificatePem, keyPem;
};

TestIdentity makeIdentity(const std::string& altNames) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // X.509 counts versions from zero, so 2 means version 3, the version that may carry the
    // extensions added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from a minute ago until an hour from now, so a handshake made during the test falls
    // inside the period.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // This points into the certificate rather than to a copy, so the entry added next lands in its
    // subject. Setting the same name as issuer is what makes the certificate self-issued.
    auto* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // The alternative names are what the client matches the host against. CA:TRUE marks the
    // certificate as an authority, because tests also hand it to the client as its trust anchor.
    for (auto [nid, value] :
         {std::pair{NID_subject_alt_name, altNames.c_str()}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        // The certificate takes a copy of the extension, which is why ext is still freed here; -1
        // appends it after the others.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing has to come after the names, dates, key and extensions are set, because the
    // signature covers them all.
    X509_sign(cert, key, EVP_sha256());
    // Runs the given writer on a memory BIO and returns what it wrote. The data pointer refers to
    // the BIO's own memory, so the text is copied into the string before the BIO is freed.
    auto toPem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        std::string pem(data, static_cast<std::size_t>(n));
        BIO_free(bio);
        return pem;
    };
    // The key is written without a cipher or passphrase, so TlsServer can load it without a
    // password callback.
    TestIdentity id{toPem([&](BIO* b) { PEM_write_bio_X509(b, cert); }),
                    toPem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
    X509_free(cert);
    EVP_PKEY_free(key);
    return id;
}

// A loopback HTTPS server that answers every request with "hello" and
// keeps connections open; counts the TCP connections it accepted.
class TlsServer {
public:
    // Port 0 lets the system pick a free port, which can be read back only after the bind. The
    // first accept is queued before the thread starts; with no work pending, run() would return at
    // once and the server would never answer.
    explicit TlsServer(const TestIdentity& identity) : tls_(asio::ssl::context::tls_server), acceptor_(io_) {
        tls_.use_certificate_chain(asio::buffer(identity.certificatePem));
        tls_.use_private_key(asio::buffer(identity.keyPem), asio::ssl::context::pem);
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    // stop() makes run() return even though kept connections still have reads pending. The join
    // must finish before the members are destroyed, because handlers on that thread use them.
    ~TlsServer() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    int connections() const { return connections_; }

private:
    // Takes one connection, starts its handshake and queues the next accept without waiting, so a
    // slow or failed handshake does not hold up later clients. An accept error ends the loop.
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            // Counted before the handshake, so a connection whose client turns the certificate
            // down is included in connections().
            ++connections_;
            auto stream = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(std::move(socket), tls_);
            stream->async_handshake(asio::ssl::stream_base::server, [this, stream](boost::system::error_code e) {
                if (!e) serve(stream);
            });
            accept();
        });
    }
    // Reads one request, answers it and calls itself for the next on the same stream. The handlers
    // hold the stream, buffer and messages by shared pointer, which keeps them alive while an
    // operation is pending; after an error nothing is queued, the last reference goes and the
    // connection closes.
    void serve(std::shared_ptr<beast::ssl_stream<beast::tcp_stream>> stream) {
        auto buffer = std::make_shared<beast::flat_buffer>();
        auto req = std::make_shared<http::request<http::string_body>>();
        http::async_read(
            *stream, *buffer, *req, [this, stream, buffer, req](boost::system::error_code ec, std::size_t) {
                if (ec) return;
                auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, 11);
                res->body() = "hello";
                res->keep_alive(true);
                // Sets Content-Length to 5 for "hello", so the client can find the end of the body
                // while the connection stays open.
                res->prepare_payload();
                http::async_write(*stream, *res, [this, stream, res](boost::system::error_code e, std::size_t) {
                    if (!e) serve(stream);
                });
            });
    }

    // Declared first because the acceptor is built on it and must be destroyed before it.
    asio::io_context io_;
    asio::ssl::context tls_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    // Atomic because the server thread increments it while the test thread reads it.
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// GoogleTest builds a new fixture for each test, so each starts with its own io_context and a
// freshly started backend with no requests carried over.
class BeastHttpClientTest : public ::testing::Test {
protected:
    void SetUp() override { backend.start(); }
    asio::io_context io;
    testing::StandinBackend backend;
};

TEST_F(BeastHttpClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
    BeastHttpClient client(io.get_executor());
    HttpRequest request = get(backend.baseUrl() + "/rest/v1/profiles?select=*");
    request.headers.push_back({"apikey", backend.anonKey()});
    request.headers.push_back({"Authorization", "Bearer " + backend.anonKey()});
    request.headers.push_back({"X-Extra", "value with spaces"});
    auto response = runAwaitable(io, client.send(request));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "[]");
    EXPECT_TRUE(response.header("content-type"));

    auto recorded = backend.requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].method, "GET");
    // The query string is not part of the recorded path.
    EXPECT_EQ(recorded[0].path, "/rest/v1/profiles");
    EXPECT_EQ(recorded[0].headers["x-extra"], "value with spaces");
    // The test sets no Host header; the client makes it from the URL, port included.
    EXPECT_EQ(recorded[0].headers["host"], "127.0.0.1:" + std::to_string(backend.port()));
}

TEST_F(BeastHttpClientTest, ReusesOneConnectionForARunOfRequests) {
    BeastHttpClient client(io.get_executor());
    for (int i = 0; i < 5; ++i) {
        auto response = runAwaitable(io, client.send(get(backend.baseUrl() + "/auth/v1/settings")));
        // Which status comes back does not matter here, only that an answer arrived.
        EXPECT_GT(response.status, 0);
    }
    EXPECT_EQ(client.idleConnectionCount(), 1u);

    // A client that keeps nothing closes each connection after its answer.
    BeastHttpClient::Options none;
    none.maxIdlePerHost = 0;
    BeastHttpClient keepsNone(io.get_executor(), none);
    for (int i = 0; i < 2; ++i)
        EXPECT_GT(runAwaitable(io, keepsNone.send(get(backend.baseUrl() + "/auth/v1/settings"))).status, 0);
    EXPECT_EQ(keepsNone.idleConnectionCount(), 0u);
}

TEST_F(BeastHttpClientTest, RetriesOnceWhenAKeptConnectionWasClosed) {
    BeastHttpClient client(io.get_executor());
    runAwaitable(io, client.send(get(backend.baseUrl() + "/rest/v1/profiles")));
    // Without a kept connection the restart below would prove nothing, so the test stops here if
    // there is none.
    ASSERT_EQ(client.idleConnectionCount(), 1u);
    // The server restarts on the same port: the kept connection is dead.
    auto port = backend.port();
    backend.stop();
    backend.start(port);
    auto response = runAwaitable(io, client.send(get(backend.baseUrl() + "/rest/v1/profiles")));
    EXPECT_GT(response.status, 0);
    // The replacement connection is kept and the dead one is no longer counted, so the total is
    // one and not two.
    EXPECT_EQ(client.idleConnectionCount(), 1u);
}

// Answers each request on one kept connection with headers that announce a
// body it never sends, as a HEAD answer does.
TEST(BeastHttpHeadTest, AHeadAnswerEndsAtItsHeadersDespiteContentLength) {
    asio::io_context serverIo;
    tcp::acceptor acceptor(serverIo, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    // Accepts a single connection and answers two requests on it. A client that opened a second
    // connection for its second request would get no answer there.
    std::thread server([&] {
        tcp::socket socket(serverIo);
        acceptor.accept(socket);
        beast::flat_buffer buffer;
        for (int i = 0; i < 2; ++i) {
            http::request<http::empty_body> req;
            boost::system::error_code ec;
            http::read(socket, buffer, req, ec);
            if (ec) return;
            // X-Seen sends the received method back, so the test can tell that HEAD really went
            // out.
            std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nX-Seen: " + std::string(req.method_string()) + "\r\n\r\n";
            asio::write(socket, asio::buffer(answer), ec);
        }
    });
    asio::io_context io;
    BeastHttpClient client(io.get_executor());
    for (int i = 0; i < 2; ++i) {
        HttpRequest request = get("http://127.0.0.1:" + std::to_string(port) + "/");
        request.method = "HEAD";
        // Bounds the wait should the client try to read the 1234 announced bytes, which never
        // come.
        request.timeout = std::chrono::seconds(3);
        auto response = runAwaitable(io, client.send(request));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.header("x-seen").value_or(""), std::string_view("HEAD"));
        EXPECT_TRUE(response.body.empty());
    }
    // Both requests went over the one connection the server accepted.
    EXPECT_EQ(client.idleConnectionCount(), 1u);
    // The thread uses the acceptor and serverIo by reference, so it must end before they go out of
    // scope.
    server.join();
}

// The body, however long or endless, is left unread and its connection is
// closed, never kept for another request.
TEST(BeastHttpHeadOnlyTest, AHeadOnlyRequestEndsAtTheHeadersAndClosesItsConnection) {
    using testing::EndlessHttpServer;
    EndlessHttpServer huge(EndlessHttpServer::Answer::hugeBody);
    EndlessHttpServer unending(EndlessHttpServer::Answer::unendingBody);
    EndlessHttpServer stream(EndlessHttpServer::Answer::eventStream);
    asio::io_context io;
    BeastHttpClient client(io.get_executor());
    // One client serves all three servers, so the idle count of 0 in each round also covers the
    // rounds before.
    for (auto* server : {&huge, &unending, &stream}) {
        HttpRequest request = get(server->url());
        request.headOnly = true;
        request.timeout = testing::scaled(std::chrono::seconds(10));
        auto response = runAwaitable(io, client.send(request));
        EXPECT_EQ(response.status, 200);
        EXPECT_TRUE(response.header("content-type"));
        EXPECT_TRUE(response.body.empty());
        EXPECT_EQ(client.idleConnectionCount(), 0u);
        // Polled, because the server may notice the close only some time after send() has
        // returned.
        EXPECT_TRUE(testing::eventually([&] { return server->closedByClient() == 1; }))
            << "the connection was left open";
    }
    // Some body bytes may leave before the close reaches the server, so the check is an upper
    // bound of 32 MiB and not zero.
    for (auto* server : {&huge, &unending}) EXPECT_LT(server->bodyBytesSent(), 32ull << 20);

    // Over TLS too; the request after it makes a connection of its own.
    auto identity = makeIdentity("IP:127.0.0.1");
    TlsServer tls(identity);
    BeastHttpClient::Options options;
    options.extraTrustedPem = identity.certificatePem;
    BeastHttpClient trusting(io.get_executor(), options);
    HttpRequest head = get("https://127.0.0.1:" + std::to_string(tls.port()) + "/");
    head.headOnly = true;
    auto response = runAwaitable(io, trusting.send(head));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(trusting.idleConnectionCount(), 0u);
    // An ordinary request reads its body to the end, so its connection is kept: two connections
    // accepted in all, one of them idle.
    EXPECT_EQ(runAwaitable(io, trusting.send(get("https://127.0.0.1:" + std::to_string(tls.port()) + "/"))).body,
              "hello");
    EXPECT_EQ(tls.connections(), 2);
    EXPECT_EQ(trusting.idleConnectionCount(), 1u);
}

TEST_F(BeastHttpClientTest, RefusesUnsafeRequestsBeforeSending) {
    BeastHttpClient client(io.get_executor());
    struct Case {
        std::string url, method, headerName, headerValue;
    };
    std::vector<Case> cases = {
        {backend.baseUrl() + "/x", "GET", "X-A", "a\r\nInjected: yes"},
        {backend.baseUrl() + "/x", "GET", "X-A", "a\nb"},
        {backend.baseUrl() + "/x", "GET", "Bad Name", "v"},
        {backend.baseUrl() + "/x", "GET", "Bad:Name", "v"},
        {backend.baseUrl() + "/x", "GE T", "X-A", "v"},
        {backend.baseUrl() + "/x", "GET\r\n", "X-A", "v"},
        {"http://example.com/", "GET", "X-A", "v"},
        {"http://10.0.0.1/", "GET", "X-A", "v"},
        {"ftp://127.0.0.1/", "GET", "X-A", "v"},
        {"file:///etc/passwd", "GET", "X-A", "v"},
    };
    for (auto& c : cases) {
        HttpRequest request;
        request.url = urlOf(c.url);
        request.method = c.method;
        request.headers.push_back({c.headerName, c.headerValue});
        try {
            runAwaitable(io, client.send(request));
            // Reached only if send() returned instead of throwing. An exception of another type is
            // not caught here and fails the test as well.
            ADD_FAILURE() << "sent: " << c.url << " " << c.method << " " << c.headerName;
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), HttpError::Kind::invalidRequest) << c.url;
        }
    }
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(BeastHttpClientTest, ReportsTransportFailures) {
    BeastHttpClient client(io.get_executor());
    // A port nobody listens on: the stand-in's, after it stopped.
    auto port = backend.port();
    backend.stop();
    try {
        runAwaitable(io, client.send(get("http://127.0.0.1:" + std::to_string(port) + "/")));
        ADD_FAILURE() << "connected to a closed port";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::cannotConnect);
        // The message names the server that is down.
        EXPECT_EQ(std::string(e.what()),
                  "Could not connect to the server 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    }
    backend.start();

    // The answer is held back for 5000 ms while the request allows 150 ms, so the client's own
    // timer has to end the wait.
    backend.injectFault({.pathPrefix = "/slow", .delay = std::chrono::milliseconds(5000)});
    HttpRequest slow = get(backend.baseUrl() + "/slow");
    slow.timeout = std::chrono::milliseconds(150);
    auto started = std::chrono::steady_clock::now();
    try {
        runAwaitable(io, client.send(slow));
        ADD_FAILURE() << "no time-out";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::timedOut);
    }
    // The error kind alone would not show that the client gave up early; the elapsed time does.
    EXPECT_LT(std::chrono::steady_clock::now() - started, bexil::testing::scaled(std::chrono::milliseconds(4000)));

    backend.injectFault({.pathPrefix = "/drop", .closeConnection = true});
    try {
        runAwaitable(io, client.send(get(backend.baseUrl() + "/drop")));
        ADD_FAILURE() << "no failure for a dropped connection";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::connectionLost);
    }
}

// Covers the three outcomes of verification: unknown certificate, trusted certificate with a
// matching address, and trusted certificate with another name.
TEST(BeastHttpsTest, VerifiesTheCertificateAndTheHostName) {
    auto identity = makeIdentity("IP:127.0.0.1");
    TlsServer server(identity);
    asio::io_context io;
    auto url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";

    // Not in the system's trust store: refused.
    BeastHttpClient untrusting(io.get_executor());
    try {
        runAwaitable(io, untrusting.send(get(url)));
        ADD_FAILURE() << "accepted an unknown certificate";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::tls);
    }

    BeastHttpClient::Options options;
    options.extraTrustedPem = identity.certificatePem;
    BeastHttpClient trusting(io.get_executor(), options);
    // The requests run one after another, so each can take over the connection the one before it
    // left idle.
    for (int i = 0; i < 3; ++i) {
        auto response = runAwaitable(io, trusting.send(get(url)));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "hello");
    }
    // The untrusting attempt made one connection; the three requests one more.
    EXPECT_EQ(server.connections(), 2);

    // Trusted, but issued for another name: refused.
    auto other = makeIdentity("DNS:elsewhere.test");
    TlsServer wrongName(other);
    BeastHttpClient::Options otherOptions;
    otherOptions.extraTrustedPem = other.certificatePem;
    BeastHttpClient client(io.get_executor(), otherOptions);
    try {
        runAwaitable(io, client.send(get("https://127.0.0.1:" + std::to_string(wrongName.port()) + "/")));
        ADD_FAILURE() << "accepted a certificate for another host";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::tls);
    }
}

}  // namespace
}  // namespace bexil
