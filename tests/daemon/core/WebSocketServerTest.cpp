/*
 * Runs a WebSocket server on loopback and talks to it with real TLS clients, covering sign-in,
 * bans, rate and connection limits, send order, slow peers and starting on a busy port. The server
 * works on a small thread pool while the test thread blocks on futures; its callbacks append to
 * vectors under a mutex, and the tests poll copies of them. Sign-in deadlines, bans and rate
 * windows follow a manual clock that moves when a test advances it, whereas sockets and the idle
 * check run in real time. Limits and handlers must be set before the server starts. The last two
 * tests check address rules without a server.
 */
#include "daemon/core/WebSocketServer.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "daemon/core/CoreTestUtil.hpp"
#include "daemon/core/TLSCertificateManager.hpp"
#include "platform/PortReclaimer.hpp"
#include "support/Eventually.hpp"
#include "support/ManualClock.hpp"
#include "support/LoopbackFlood.hpp"
#include "support/TlsWsClient.hpp"

namespace bexil {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TlsWsClient;

// Gives the digest as lower-case hex pairs joined by colons. For SHA-256 that is 32 pairs and 31
// colons, 95 characters, the form the server's fingerprint is compared with.
std::string sha256Hex(ByteView der) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    static const char* hex = "0123456789abcdef";
    for (unsigned i = 0; i < length; ++i) {
        if (i) out += ':';
        // The high four bits come first: 0xa7 gives 'a' from 10 and then '7'.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Waits in real time for work on other threads. The condition may run many times while callbacks
// are still arriving, so it should read shared state through the locking accessors.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = bexil::testing::scaled(5000ms)) {
    return testing::eventually(condition, limit, 2ms);
}

class WebSocketServerTest : public ::testing::Test {
protected:
    // One certificate serves the whole suite, which spares an RSA key generation per test. The
    // tests share it, so they must not change it or its folder.
    static void SetUpTestSuite() {
        tlsFolder = new testing::ScopedTempDir();
        certificates = std::make_shared<TLSCertificateManager>(tlsFolder->path(), "test-host");
        certificates->ensureCertificate();
    }
    static void TearDownTestSuite() {
        certificates.reset();
        delete tlsFolder;
    }

    // The order matters. Stopping needs a running pool, and join waits for whatever handlers are
    // left, so none of them can touch the fixture after it is gone. A test that has already reset
    // the server skips the stop.
    void TearDown() override {
        if (server) run(server->stop());
        server.reset();
        pool.join();
    }

    // Runs a coroutine on the pool and blocks the caller until it ends. An exception from the
    // coroutine comes out of get(), which is what lets tests wrap run(...) in EXPECT_THROW. It is
    // meant for the test thread: on a pool thread it would hold one of the two threads while
    // waiting.
    template <class T>
    T run(asio::awaitable<T> work) {
        return asio::co_spawn(pool, std::move(work), asio::use_future).get();
    }
    void run(asio::awaitable<void> work) { asio::co_spawn(pool, std::move(work), asio::use_future).get(); }

    // Builds a server without starting it, so a test can still install handlers. Port 0 lets the
    // system pick a free port, and the null argument means no port reclaimer. The token text
    // scripts the verdict: "good" passes, "busy" throws, "slow" passes late, and anything else is
    // refused.
    std::shared_ptr<WebSocketServer> makeServer(std::shared_ptr<TLSCertificateManager> tls = certificates,
                                                bool tlsEnabled = true) {
        auto made = WebSocketServer::create(
            pool.get_executor(), clock, std::move(tls), nullptr, 0, tlsEnabled,
            [this](std::string token) -> asio::awaitable<bool> {
                if (token == "busy") throw TokenCheckBusy();
                if (token == "slow") {
                    // Five seconds on the manual clock, longer than the three-second sign-in
                    // deadline, so a test decides which of the two comes first.
                    co_await sleepFor(clock, 5s);
                    co_return true;
                }
                co_return token == "good";
            },
            limits);
        // The callbacks run on the server's threads, hence the lock in each. This coroutine does
        // not suspend while it holds the mutex.
        made->onPacketReceived = [this](std::string id, WSPacket packet) -> asio::awaitable<void> {
            std::lock_guard lock(mutex);
            packets.emplace_back(std::move(id), std::move(packet));
            co_return;
        };
        // Ids are kept in order of arrival, so a test that signs clients in one after another can
        // take index 0 as its first client.
        made->onClientConnected = [this](const std::string& id) {
            std::lock_guard lock(mutex);
            connected.push_back(id);
        };
        made->onClientDisconnected = [this](const std::string& id) {
            std::lock_guard lock(mutex);
            disconnected.push_back(id);
        };
        made->onLog = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            logLines.push_back(line);
        };
        return made;
    }

    // Uses the limits as they stand now, so a test has to change them before this call. After the
    // start, port() gives the port the system chose.
    void startServer() {
        server = makeServer();
        run(server->start());
        ASSERT_NE(server->port(), 0);
    }

    // Returns a client that is connected but not signed in. A connection the server turns away
    // makes connect throw, and the ban and TLS version tests rely on that.
    std::unique_ptr<TlsWsClient> connectClient(const std::string& host = "127.0.0.1",
                                               TlsWsClient::Options options = {}) {
        auto client = std::make_unique<TlsWsClient>();
        client->connect(host, server->port(), options);
        return client;
    }

    // Consumes the sign-in answer, so the next thing a test reads from this client is something
    // sent after it. The connected callback may still be on its way, which is why tests wait for
    // connectedIds separately.
    std::unique_ptr<TlsWsClient> authenticatedClient(const std::string& host = "127.0.0.1") {
        auto client = connectClient(host);
        auto answer = client->authenticate("good");
        EXPECT_TRUE(answer && answer->action() == WSAction::authSuccess);
        return client;
    }

    // Counts waiting and signed-in connections together, which the sums in the cap test depend on.
    std::size_t connectionCount() { return run(server->connectionCount()); }

    // Returns a copy made under the lock, so callers can index into it while callbacks go on
    // appending.
    std::vector<std::string> connectedIds() {
        std::lock_guard lock(mutex);
        return connected;
    }
    std::vector<std::string> disconnectedIds() {
        std::lock_guard lock(mutex);
        return disconnected;
    }
    std::size_t packetCount() {
        std::lock_guard lock(mutex);
        return packets.size();
    }
    std::vector<std::string> logged() {
        std::lock_guard lock(mutex);
        return logLines;
    }
    // Matches the start of a line only, so a test can leave out the changing end of a message.
    std::size_t loggedCount(const std::string& prefix) {
        auto lines = logged();
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.starts_with(prefix); }));
    }

    // A plain pointer ties the folder's life to the suite's setup and teardown instead of to
    // program exit.
    static inline testing::ScopedTempDir* tlsFolder = nullptr;
    static inline std::shared_ptr<TLSCertificateManager> certificates;

    // Members are destroyed in reverse order, so the vectors and the mutex would go before the
    // server and the pool. That makes the stop and join in TearDown necessary, not just tidy.
    testing::ManualClock clock;
    WebSocketServer::Limits limits;
    // With two threads, handlers of different connections can really run at the same time, so the
    // recorded data needs its mutex.
    asio::thread_pool pool{2};
    std::shared_ptr<WebSocketServer> server;

    std::mutex mutex;
    std::vector<std::string> connected;
    std::vector<std::string> disconnected;
    std::vector<std::pair<std::string, WSPacket>> packets;
    std::vector<std::string> logLines;
};

TEST_F(WebSocketServerTest, HandshakeAnswersWithTheFingerprintOfThePresentedCertificate) {
    startServer();
    auto client = connectClient();
    EXPECT_EQ(client->tlsVersion(), "TLSv1.3");
    WSPacket auth(WSAction::auth, WSPacket::Payload{{"token", "good"}, {"other", "ignored"}});
    client->sendPacket(auth);
    auto answer = client->readPacket();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->action(), WSAction::authSuccess);
    // The answer to a sign-in carries an id of its own, unlike a pong, which repeats the id of its
    // ping.
    EXPECT_NE(answer->id(), auth.id());
    ASSERT_TRUE(answer->payload());
    EXPECT_EQ(answer->payload()->size(), 1u);
    auto fingerprint = std::string(*answer->value("fingerprint"));
    EXPECT_EQ(fingerprint.size(), 95u);
    // Hashes the certificate the client received in the handshake, so the fingerprint is tied to
    // what the peer sees and not just to the server's own record.
    EXPECT_EQ(fingerprint, sha256Hex(client->peerCertificateDER()));
    EXPECT_EQ(server->certificateFingerprint(), fingerprint);
    EXPECT_EQ(client->peerCertificateDER(), certificates->certificateDER());

    ASSERT_TRUE(eventually([&] { return connectedIds().size() == 1; }));
    auto id = connectedIds()[0];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(parseUuid(id).has_value());
    // Parsing the id and printing it again in upper case gives the same text, so the id was
    // already in that form.
    EXPECT_EQ(id, uuidUpper(*parseUuid(id)));
    EXPECT_EQ(run(server->authenticatedClients()), std::set<std::string>{id});
}

TEST_F(WebSocketServerTest, OwnerExtrasAreMergedIntoAuthSuccess) {
    server = makeServer();
    // Installed between creating and starting the server, so no server thread can read the handler
    // while it is being set.
    server->onAuthSuccess = [](std::string, WSPacket auth) -> asio::awaitable<WSPacket::Payload> {
        WSPacket::Payload extra;
        if (auto key = auth.value("e2ePublicKey")) {
            extra["e2ePublicKey"] = "mac:" + std::string(*key);
            extra["fingerprint"] = "owner wins";
        }
        co_return extra;
    };
    run(server->start());
    auto plain = connectClient();
    auto answer = plain->authenticate("good");
    ASSERT_TRUE(answer && answer->payload());
    // Without a key in the request the handler adds nothing, and the fingerprint is the single
    // field left.
    EXPECT_EQ(answer->payload()->size(), 1u);

    auto withKey = connectClient();
    answer = withKey->authenticate("good", "phone-key");
    ASSERT_TRUE(answer && answer->payload());
    EXPECT_EQ(answer->value("e2ePublicKey"), "mac:phone-key");
    // On a clash of names the handler's value replaces the server's own fingerprint.
    EXPECT_EQ(answer->value("fingerprint"), "owner wins");
}

TEST_F(WebSocketServerTest, WhatTheOwnerSendsFollowsAuthSuccessInTheOrderItWasSent) {
    server = makeServer();
    auto numbered = [](WSAction action, int n) {
        return WSPacket(action, WSPacket::Payload{{"n", std::to_string(n)}});
    };
    // The owner speaks to the client while its sign-in is still being
    // answered, from the server's threads and from one of its own.
    std::thread owner;
    // Numbers 0 and 1 and a binary frame are sent before this handler has returned, so before the
    // answer can be built. They have to be held until the success packet has gone out, broadcasts
    // included.
    server->onAuthSuccess = [&](std::string id, WSPacket) -> asio::awaitable<WSPacket::Payload> {
        server->send(numbered(WSAction::gitDiff, 0), id);
        server->broadcast(numbered(WSAction::permissionsStatus, 1));
        server->broadcastBinary(Bytes{9});
        // The id is copied into the thread because the coroutine's parameter ends with the
        // coroutine, while the thread goes on sending numbers 2 to 199.
        owner = std::thread([&, id] {
            for (int n = 2; n < 200; ++n)
                if (n % 10 == 0)
                    server->broadcast(numbered(WSAction::permissionsStatus, n));
                else
                    server->send(numbered(WSAction::gitDiff, n), id);
        });
        co_return WSPacket::Payload{};
    };
    run(server->start());
    auto client = connectClient();
    auto answer = client->authenticate("good");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->action(), WSAction::authSuccess);
    for (int n = 0; n < 200; ++n) {
        auto packet = client->readPacket();
        ASSERT_TRUE(packet) << n;
        // Repeats the sender's choice: 1 was broadcast by hand, and 10, 20 and so on by the loop.
        // Number 0 is divisible by ten too but went out as a direct send, hence the n > 1.
        const bool broadcast = n == 1 || (n > 1 && n % 10 == 0);
        EXPECT_EQ(packet->action(), broadcast ? WSAction::permissionsStatus : WSAction::gitDiff) << n;
        EXPECT_EQ(packet->value("n"), std::to_string(n));
    }
    owner.join();
}

// A phone reading a burst of lines pays for each segment: it wakes, and
// its radio with it. What the owner sends in one busy spell leaves as one
// burst, in order, frames and broadcasts among it, however slowly the owner
// makes it; a close the owner asks for after a send comes behind it.
TEST_F(WebSocketServerTest, WhatTheOwnerSendsInOneSpellLeavesInOneBurstInOrder) {
    asio::io_context owner;
    // Keeps owner.run() from returning while nothing is posted yet; releasing it at the end is
    // what lets the thread finish.
    auto ownerWork = asio::make_work_guard(owner);
    std::thread ownerThread([&] { owner.run(); });
    server = makeServer();
    server->gatherSendsOf(owner.get_executor());
    run(server->start());
    auto client = connectClient();
    auto answer = client->authenticate("good");
    ASSERT_TRUE(answer);
    ASSERT_TRUE(eventually([&] { return server->port() && run(server->authenticatedClients()).size() == 1; }));
    const auto id = *run(server->authenticatedClients()).begin();

    constexpr int kBurst = 300;
    // Taken after sign-in, so the handshake's segments do not count towards the burst.
    const auto segmentsBefore = client->segmentsReceived();
    // The whole loop is one handler on the owner's context. That handler is the busy spell whose
    // sends are to be gathered.
    asio::post(owner, [&] {
        for (int n = 0; n < kBurst; ++n) {
            WSPacket packet(n % 10 == 0 ? WSAction::permissionsStatus : WSAction::gitDiff,
                            WSPacket::Payload{{"n", std::to_string(n)}, {"line", std::string(100, 'x')}});
            if (n % 10 == 0)
                server->broadcast(packet);
            else
                server->send(packet, id);
            // The frame goes right behind packet 150, so the reader meets it when it expects
            // packet 151.
            if (n == kBurst / 2) server->broadcastBinary(Bytes{7, 7});
            // The owner's own work between its sends, long enough for
            // each to be written alone if it went at once.
            std::this_thread::sleep_for(200us);
        }
    });
    for (int n = 0; n < kBurst; ++n) {
        auto message = client->read();
        ASSERT_TRUE(message) << n;
        if (message->binary) {
            EXPECT_EQ(n, kBurst / 2 + 1);
            EXPECT_EQ(message->data, std::string(2, '\x07'));
            // The frame took the place of a numbered packet, so one more read fetches the packet
            // that belongs to this n.
            message = client->read();
            ASSERT_TRUE(message) << n;
        }
        auto packet = WSPacket::decode(message->data);
        EXPECT_EQ(packet.value("n"), std::to_string(n));
    }
    // About 50 KiB: sent a message at a time it takes 300 segments.
    EXPECT_LT(client->segmentsReceived() - segmentsBefore, 30u);

    // Both calls sit in one handler. If the close overtook the gathered send, the client would
    // lose the packet numbered "last".
    asio::post(owner, [&] {
        server->send(WSPacket(WSAction::gitDiff, WSPacket::Payload{{"n", "last"}}), id);
        server->disconnect(id);
    });
    auto last = client->readPacket();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->value("n"), "last");
    EXPECT_TRUE(client->waitClosed());

    // The server goes before the owner it gathers for.
    run(server->stop());
    server.reset();
    // The server is gone by now, so the owner's context can run dry and its thread can end.
    ownerWork.reset();
    ownerThread.join();
}

// Connections spread over one-thread contexts: each client's packets are
// all handed on from one thread, its context's, and the clients use them all.
TEST_F(WebSocketServerTest, ConnectionsSpreadOverTheContextsGivenEachServedByItsOwnThread) {
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<asio::io_context::executor_type> executors;
    std::set<std::thread::id> contextThreads;
    std::vector<std::jthread> threads;
    // Each context gets one thread and a work guard, so its loop keeps running before the first
    // connection reaches it.
    for (int i = 0; i < 2; ++i) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
        work.emplace_back(contexts.back()->get_executor());
        executors.push_back(contexts.back()->get_executor());
    }
    std::mutex handedMutex;
    std::map<std::string, std::set<std::thread::id>> handedFrom;
    std::size_t handed = 0;
    server = makeServer();
    server->spreadConnectionsOver(executors);
    // Records the calling thread for each client id. The handler can run on both context threads
    // at once, so the map and the counter share a mutex.
    server->onPacketArrived = [&](std::string id, WSPacket, bool) {
        std::lock_guard lock(handedMutex);
        handedFrom[id].insert(std::this_thread::get_id());
        ++handed;
    };
    std::promise<void> started[2];
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i, context = contexts[i].get()] {
            {
                // A thread notes its id before it signals that it has started, so contextThreads
                // is complete once both futures have been waited for.
                std::lock_guard lock(handedMutex);
                contextThreads.insert(std::this_thread::get_id());
            }
            started[i].set_value();
            context->run();
        });
    for (auto& s : started) s.get_future().wait();
    run(server->start());

    std::vector<std::unique_ptr<TlsWsClient>> clients;
    // Four clients over two contexts: enough that both must be used if connections are really
    // spread.
    for (int i = 0; i < 4; ++i) clients.push_back(authenticatedClient());
    for (int round = 0; round < 3; ++round)
        for (auto& client : clients) client->sendPacket(WSPacket(WSAction::workspaceList));
    // Four clients times three rounds make twelve packets.
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(handedMutex);
        return handed == 12;
    }));
    // The server stops while its contexts still run, since closing connections needs their
    // threads. Only then are the guards dropped and the loops stopped. The threads are declared
    // after the contexts, so they are joined before the contexts are destroyed.
    run(server->stop());
    server.reset();
    work.clear();
    for (auto& context : contexts) context->stop();

    std::set<std::thread::id> used;
    std::lock_guard lock(handedMutex);
    ASSERT_EQ(handedFrom.size(), 4u);
    for (const auto& [id, from] : handedFrom) {
        EXPECT_EQ(from.size(), 1u) << id << " was served by more than one thread";
        used.insert(from.begin(), from.end());
    }
    // Equality tests both directions: no context stayed idle, and no packet was handed on from a
    // thread outside the given contexts, such as one of the pool's.
    EXPECT_EQ(used, contextThreads);
}

TEST_F(WebSocketServerTest, HandshakeFailuresAnswerAndClose) {
    startServer();
    // Pairs a first move by the client with the expected refusal. The first three cases fail
    // without offering a token and do not count towards a ban, so the fourth client can still
    // connect from the same address.
    struct Case {
        const char* name;
        std::function<void(TlsWsClient&)> act;
        std::optional<std::string> reason;  // nullopt: "auth:fail" without payload
    };
    const std::vector<Case> cases = {
        {"ping first", [](TlsWsClient& c) { c.sendPacket(WSPacket(WSAction::ping)); }, "not authenticated"},
        {"auth without token", [](TlsWsClient& c) { c.sendPacket(WSPacket(WSAction::auth, WSPacket::Payload{})); },
         "not authenticated"},
        {"another action", [](TlsWsClient& c) { c.sendPacket(WSPacket(WSAction::workspaceList)); },
         "not authenticated"},
        {"refused token",
         [](TlsWsClient& c) {
             c.sendPacket(WSPacket(WSAction::auth, WSPacket::Payload{{"token", "bad"}}));
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto client = connectClient();
        c.act(*client);
        auto answer = client->readPacket();
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(answer->action(), WSAction::authFail) << c.name;
        if (c.reason) {
            ASSERT_TRUE(answer->payload()) << c.name;
            EXPECT_EQ(answer->payload()->size(), 1u) << c.name;
            EXPECT_EQ(answer->value("reason"), *c.reason) << c.name;
        } else {
            // A refused token gets the bare failure, so the answer gives no further reason.
            EXPECT_FALSE(answer->payload().has_value()) << c.name;
        }
        EXPECT_TRUE(client->waitClosed()) << c.name;
    }
    // These clients were never reported as connected, so their end must not be reported as a
    // departure either.
    EXPECT_TRUE(eventually([&] { return connectionCount() == 0; }));
    EXPECT_TRUE(connectedIds().empty());
    EXPECT_TRUE(disconnectedIds().empty());
}

TEST_F(WebSocketServerTest, SilenceAndNonPacketsEndWithAuthTimeoutAtThreeSeconds) {
    startServer();
    auto silent = connectClient();
    auto chatty = connectClient();
    // One text is not JSON at all, the other is JSON with an unknown action. Neither is answered,
    // and neither ends the connection or extends its deadline.
    chatty->sendText("this is not a packet");
    chatty->sendText("{\"id\":\"x\",\"action\":\"no:such_action\",\"timestamp\":\"2026-01-01T00:00:00Z\"}");
    EXPECT_FALSE(chatty->read(100ms).has_value());
    // Proves that the server is already reading from this client before the clock moves.
    ASSERT_TRUE(silent->pingRoundTrip());

    // Stops one millisecond short of the deadline, and the next advance lands on exactly 3000 ms,
    // so a deadline a millisecond off in either direction would show.
    clock.advance(2999ms);
    EXPECT_FALSE(silent->read(100ms).has_value());
    EXPECT_EQ(connectionCount(), 2u);

    clock.advance(1ms);
    for (auto* client : {silent.get(), chatty.get()}) {
        auto answer = client->readPacket();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->action(), WSAction::authFail);
        EXPECT_EQ(answer->value("reason"), "auth timeout");
        EXPECT_TRUE(client->waitClosed());
    }
    EXPECT_EQ(connectionCount(), 0u);
    EXPECT_TRUE(disconnectedIds().empty());

    // A timeout is not a refused token: the host is not banned later.
    for (int i = 0; i < 3; ++i) {
        // Three more timeouts, as many as the refused tokens that would ban a host; the good
        // sign-in afterwards shows they were not counted.
        auto again = connectClient();
        clock.advance(3s);
        EXPECT_TRUE(again->waitClosed());
    }
    auto accepted = authenticatedClient();
}

TEST_F(WebSocketServerTest, ATokenCheckSlowerThanTheDeadlineConnectsNobody) {
    startServer();
    auto client = connectClient();
    ASSERT_EQ(clock.pendingTimers(), 1u);  // the deadline
    client->sendPacket(WSPacket(WSAction::auth, WSPacket::Payload{{"token", "slow"}}));
    ASSERT_TRUE(eventually([&] { return clock.pendingTimers() == 2; }));  // and the check's wait
    // At 3 s the deadline fires while the check is still waiting. The check says yes at 5 s, after
    // the client was refused, and that late yes must not connect anyone.
    clock.advance(3s);
    auto answer = client->readPacket();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("reason"), "auth timeout");
    clock.advance(2s);
    EXPECT_TRUE(client->waitClosed());
    // Nothing signals that something did not happen, so the test allows real time for a wrong
    // callback to show up before it looks.
    std::this_thread::sleep_for(bexil::testing::scaled(50ms));
    EXPECT_TRUE(connectedIds().empty());
    EXPECT_TRUE(disconnectedIds().empty());
    EXPECT_TRUE(run(server->authenticatedClients()).empty());
}

TEST_F(WebSocketServerTest, ThreeRefusedTokensBanTheHostForFiveMinutes) {
    startServer();
    // Waits for the close as well as the answer, so one refusal is finished before the next
    // connection is made.
    auto refuse = [&](const std::string& host) {
        auto client = connectClient(host);
        auto answer = client->authenticate("bad");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->action(), WSAction::authFail);
        EXPECT_TRUE(client->waitClosed());
    };
    refuse("127.0.0.1");
    refuse("127.0.0.1");
    refuse("127.0.0.1");
    // A banned host is cut off while connecting and gets no packet that would explain it.
    EXPECT_THROW(connectClient("127.0.0.1"), boost::system::system_error);

    // IPv4 peers arrive as IPv4 (in the v4-mapped form "::ffff:127.0.0.1"
    // the allow-list would refuse them), and IPv6 loopback is another host.
    auto v6 = authenticatedClient("::1");

    // The ban holds at 299 s and has ended at 300 s, which fixes its length to the second.
    clock.advance(299s);
    EXPECT_THROW(connectClient("127.0.0.1"), boost::system::system_error);
    clock.advance(1s);
    // The ban is over and the count starts again from zero.
    refuse("127.0.0.1");
    refuse("127.0.0.1");
    // Two refusals came before this success and one follows it. The ban after that one shows that
    // a good sign-in does not set the count back to zero.
    auto accepted = authenticatedClient("127.0.0.1");
    // An open connection is not closed by a later ban.
    refuse("127.0.0.1");
    EXPECT_THROW(connectClient("127.0.0.1"), boost::system::system_error);
    accepted->sendPacket(WSPacket(WSAction::ping));
    EXPECT_TRUE(accepted->readPacket().has_value());
}

TEST_F(WebSocketServerTest, ASignInTheTokenChecksHaveNoRoomForIsToldSoAndNeverBansItsHost) {
    startServer();
    // Runs past the number of failures that would ban a host, so counting even these answers as
    // refusals would lock the address out before the loop ends.
    for (int i = 0; i < WebSocketServer::kFailuresBeforeBan + 2; ++i) {
        SCOPED_TRACE(i);
        auto client = connectClient("127.0.0.1");
        auto answer = client->authenticate("busy");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->action(), WSAction::authFail);
        // Unlike a refused token, this answer gives a reason, so the phone can tell a busy server
        // from a bad token.
        EXPECT_EQ(answer->value("reason"), TokenCheckBusy::kReason);
        EXPECT_TRUE(client->waitClosed());
    }
    // The owner's phone at that address still gets in.
    auto accepted = authenticatedClient("127.0.0.1");
    accepted->sendPacket(WSPacket(WSAction::ping));
    EXPECT_TRUE(accepted->readPacket().has_value());
}

TEST_F(WebSocketServerTest, RefusalsMoreThanAMinuteApartDoNotBan) {
    startServer();
    auto refuse = [&] {
        auto client = connectClient();
        auto answer = client->authenticate("bad");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->action(), WSAction::authFail);
    };
    refuse();
    refuse();
    // The two earlier refusals are now more than a minute old. The next one counts alone, and the
    // host stays below three.
    clock.advance(61s);
    refuse();
    auto accepted = authenticatedClient();
}

TEST_F(WebSocketServerTest, RateLimitHandsOnTheFirst120PacketsRefusesTheRestAndPongsEveryPing) {
    startServer();
    auto client = authenticatedClient();
    EXPECT_EQ(server->lastPing(), std::nullopt);
    std::vector<std::string> pingIds;
    std::vector<std::string> refusedIds;
    for (int i = 0; i < 150; ++i) {
        WSPacket packet(WSAction::workspaceList, WSPacket::Payload{{"n", std::to_string(i)}});
        // The manual clock stands still, so all 150 packets fall into one window: numbers 0 to 119
        // pass and the other 30 are refused.
        if (i >= 120) refusedIds.push_back(packet.id());
        client->sendPacket(packet);
        // The last ping follows the last packet, so its pong shows the
        // server has read them all before the clock moves.
        if (i % 15 == 14) {
            WSPacket ping(WSAction::ping);
            // Pings follow packets 14, 29 and so on up to 149, ten in all, and the last two go out
            // after the limit has been reached.
            pingIds.push_back(ping.id());
            client->sendPacket(ping);
        }
    }
    // Each packet past the window is answered, under its own id, with why.
    std::vector<std::string> pongIds;
    std::vector<std::string> errorIds;
    // Errors and pongs arrive mixed. Because the final ping was sent after the final packet, its
    // pong also marks the end of the errors.
    while (pongIds.size() < pingIds.size()) {
        auto answer = client->readPacket();
        ASSERT_TRUE(answer);
        if (answer->action() == WSAction::error) {
            EXPECT_NE(answer->value("message").value_or("").find("Sending too fast"), std::string_view::npos)
                << answer->encode();
            errorIds.push_back(answer->id());
            continue;
        }
        EXPECT_EQ(answer->action(), WSAction::pong);
        EXPECT_FALSE(answer->payload().has_value());
        pongIds.push_back(answer->id());
    }
    // Ten pongs come back and still 120 other packets are handed on, so pings neither wait for
    // room in the window nor use it up.
    EXPECT_EQ(pongIds, pingIds);
    EXPECT_EQ(errorIds, refusedIds);
    // The pings are noted where the owner reads them, with their time.
    EXPECT_EQ(server->lastPing(), clock.now());
    ASSERT_TRUE(eventually([&] { return packetCount() >= 120; }));
    // The count has reached 120; this pause gives a wrongly admitted extra packet time to arrive
    // before the exact check.
    std::this_thread::sleep_for(bexil::testing::scaled(50ms));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(packets.size(), 120u);
        for (int i = 0; i < 120; ++i) {
            EXPECT_EQ(packets[i].first, connected.at(0));
            EXPECT_EQ(packets[i].second.value("n"), std::to_string(i));
        }
    }
    // A new window starts with the first packet after a second.
    clock.advance(1s);
    // This becomes packet 121: the new window admits it although 30 were refused just before.
    client->sendPacket(WSPacket(WSAction::workspaceList));
    EXPECT_TRUE(eventually([&] { return packetCount() == 121; }));
}

TEST_F(WebSocketServerTest, BroadcastsReachOnlyAuthenticatedClients) {
    startServer();
    auto first = authenticatedClient();
    auto second = authenticatedClient("::1");
    auto waiting = connectClient();
    ASSERT_TRUE(eventually([&] { return connectedIds().size() == 2; }));

    server->broadcast(WSPacket(WSAction::permissionsStatus, WSPacket::Payload{{"screen", "true"}}));
    server->broadcastBinary(Bytes{1, 2, 3, 4});
    // An id that belongs to nobody: the packet must vanish without disturbing the sends around it.
    server->send(WSPacket(WSAction::workspaceList), "00000000-0000-0000-0000-000000000000");
    server->send(WSPacket(WSAction::gitDiff), connectedIds()[0]);
    for (auto* client : {first.get(), second.get()}) {
        auto text = client->readPacket();
        ASSERT_TRUE(text);
        EXPECT_EQ(text->action(), WSAction::permissionsStatus);
        auto binary = client->read();
        ASSERT_TRUE(binary);
        EXPECT_TRUE(binary->binary);
        EXPECT_EQ(binary->data, std::string("\x01\x02\x03\x04", 4));
    }
    // Reply routing by client id: only the first one is addressed.
    auto direct = first->readPacket(1000ms);
    // The second client has already read both broadcasts, so silence here means the direct packet
    // was not sent to it as well.
    auto none = second->readPacket(200ms);
    EXPECT_TRUE(direct && direct->action() == WSAction::gitDiff);
    EXPECT_FALSE(none);
    // This client is connected but not signed in, and must have received neither the text nor the
    // binary broadcast.
    EXPECT_FALSE(waiting->read(200ms).has_value());
}

TEST_F(WebSocketServerTest, EachDepartureIsReportedOnce) {
    startServer();
    auto leaves = authenticatedClient();
    auto kicked = authenticatedClient();
    auto stays = authenticatedClient();
    auto neverAuthenticated = connectClient();
    ASSERT_TRUE(eventually([&] { return connectedIds().size() == 3; }));
    auto ids = connectedIds();

    leaves->close();
    ASSERT_TRUE(eventually([&] { return disconnectedIds().size() == 1; }));
    EXPECT_EQ(disconnectedIds()[0], ids[0]);

    server->disconnect(ids[1]);
    // The repeat may arrive while the first close is still under way; it must not produce a second
    // report.
    server->disconnect(ids[1]);
    EXPECT_TRUE(kicked->waitClosed());
    ASSERT_TRUE(eventually([&] { return disconnectedIds().size() == 2; }));

    // A connection that never signed in closes just before the stop, and its id must not appear in
    // the list below.
    neverAuthenticated->close();
    run(server->stop());
    EXPECT_TRUE(stays->waitClosed());
    std::this_thread::sleep_for(bexil::testing::scaled(50ms));
    // The exact list covers all three ways out, a client's own close, a disconnect by the owner
    // and a server stop, with one report for each.
    EXPECT_EQ(disconnectedIds(), (std::vector<std::string>{ids[0], ids[1], ids[2]}));
    EXPECT_EQ(connectionCount(), 0u);

    // A stopped server sends nothing and does not start again.
    server->broadcast(WSPacket(WSAction::permissionsStatus));
    EXPECT_THROW(run(server->start()), WebSocketServerError);
}

TEST_F(WebSocketServerTest, BadInputNeverEndsTheServer) {
    startServer();
    auto client = authenticatedClient();
    auto pingPong = [](TlsWsClient& c) {
        WSPacket ping(WSAction::ping);
        c.sendPacket(ping);
        auto answer = c.readPacket();
        return answer && answer->id() == ping.id();
    };

    client->sendText("not json at all");
    client->sendText("{\"id\": 1}");
    client->sendBinary(Bytes{0xff, 0x00, 0x13, 0x37});
    client->sendText(std::string(2'000'000, 'x'));  // under the message limit, over the packet limit
    // Messages are handled in order, so this pong also shows that the server got through the four
    // bad ones before it.
    EXPECT_TRUE(pingPong(*client));
    EXPECT_EQ(packetCount(), 0u);

    // Over the message limit: the connection ends, the server goes on.
    client->sendText(std::string(5 * 1024 * 1024, 'y'));
    // Here the size limit of the connection itself is broken, so the peer is dropped, and as a
    // signed-in client it is reported as a departure.
    EXPECT_TRUE(client->waitClosed());
    ASSERT_TRUE(eventually([&] { return disconnectedIds().size() == 1; }));

    auto next = authenticatedClient();
    EXPECT_TRUE(pingPong(*next));
}

TEST_F(WebSocketServerTest, AClientThatNeverReadsIsCutOffNotBuffered) {
    startServer();
    auto stuck = authenticatedClient();  // from here on it never reads
    auto healthy = authenticatedClient();
    ASSERT_TRUE(eventually([&] { return connectedIds().size() == 2; }));
    auto stuckId = connectedIds()[0];

    // Frames beyond the one in flight are dropped, so frames alone do not
    // close it.
    Bytes frame(512 * 1024, 0x42);
    // Atomic because the verdict callback runs on the server's side while this thread may be
    // reading the counters.
    std::atomic<int> sent{0};
    std::atomic<int> skipped{0};
    for (int i = 0; i < 64; ++i) server->broadcastBinary(frame, [&](bool ok) { ++(ok ? sent : skipped); });
    auto received = healthy->read();
    ASSERT_TRUE(received && received->binary);
    // Empties the healthy client until it has been quiet for 300 ms, so that frames left over do
    // not stand before the pong read at the end.
    while (healthy->read(300ms)) {}
    EXPECT_TRUE(disconnectedIds().empty());
    // The stuck client keeps at most one pending frame and skips the rest,
    // and the sender hears of every frame it skipped.
    EXPECT_GT(server->droppedFrames(), 0u);
    // The callback reports false for a skipped frame. The server's own counter covers all clients,
    // so it must be at least as high as the verdicts counted here.
    EXPECT_GT(skipped.load(), 0);
    EXPECT_LE(std::uint64_t(skipped.load()), server->droppedFrames());

    // Text piles up until the limit, then the client is dropped.
    WSPacket big(WSAction::terminalOutput, WSPacket::Payload{{"output", std::string(512 * 1024, 'o')}});
    // 80 packets of 512 KiB are about 40 MiB. Text cannot be skipped the way frames are, because
    // the client would miss content, so the server has to give up on the client instead.
    for (int i = 0; i < 80; ++i) server->send(big, stuckId);
    ASSERT_TRUE(eventually([&] { return disconnectedIds().size() == 1; }, bexil::testing::scaled(10s)));
    EXPECT_EQ(disconnectedIds()[0], stuckId);
    // Only the healthy client is left, and the ping below shows that its neighbour's backlog did
    // not hold it up.
    EXPECT_EQ(connectionCount(), 1u);

    WSPacket ping(WSAction::ping);
    healthy->sendPacket(ping);
    auto pong = healthy->readPacket();
    EXPECT_TRUE(pong && pong->id() == ping.id());
}

TEST_F(WebSocketServerTest, TwoHundredSilentConnectionsAreAllClosedAtTheDeadline) {
    limits.maxPendingPerHost = 200;  // two hosts here; the caps have tests of their own
    startServer();
    std::vector<std::unique_ptr<TlsWsClient>> clients;
    // The clock does not move while these connect, so all 200 deadlines fall at the same moment.
    // The two loopback addresses split them into 100 per host, under the raised cap.
    for (int i = 0; i < 200; ++i) clients.push_back(connectClient(i % 2 ? "::1" : "127.0.0.1"));
    EXPECT_EQ(connectionCount(), 200u);
    clock.advance(3s);
    for (auto& client : clients) {
        auto answer = client->readPacket();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->value("reason"), "auth timeout");
    }
    EXPECT_EQ(connectionCount(), 0u);
    clock.advance(2s);  // past the grace for a goodbye
    for (auto& client : clients) EXPECT_TRUE(client->waitClosed());
    EXPECT_TRUE(disconnectedIds().empty());
}

TEST_F(WebSocketServerTest, APeerThatStopsAnsweringIsDroppedWhileALiveOneStays) {
    // The idle check runs in real time; a short timeout keeps the wait short.
    limits.idleTimeout = 400ms;
    // The server takes its limits when it is created, so the shorter timeout has to be set before
    // this call.
    startServer();
    auto gone = authenticatedClient();  // from here on its loop never runs: no pong
    // This client answers the server's pings while a read runs its loop. The waits below are
    // therefore short reads; plain sleeping would make it look as silent as the other one.
    auto live = authenticatedClient();
    ASSERT_TRUE(eventually([&] { return connectedIds().size() == 2; }));
    auto goneId = connectedIds()[0];

    // The live phone answers pings while it waits; the gone one does not.
    auto deadline = std::chrono::steady_clock::now() + bexil::testing::scaled(10s);
    while (disconnectedIds().empty() && std::chrono::steady_clock::now() < deadline) live->read(20ms);
    // Comparing the whole list also shows that the live client was not dropped along with the
    // silent one.
    ASSERT_EQ(disconnectedIds(), std::vector<std::string>{goneId});
    EXPECT_TRUE(gone->waitClosed());

    // Several timeouts later the live one is still served.
    for (auto until = std::chrono::steady_clock::now() + bexil::testing::scaled(1200ms);
         std::chrono::steady_clock::now() < until;)
        live->read(20ms);
    WSPacket ping(WSAction::ping);
    live->sendPacket(ping);
    auto pong = live->readPacket();
    EXPECT_TRUE(pong && pong->id() == ping.id());
    EXPECT_EQ(disconnectedIds().size(), 1u);
}

TEST_F(WebSocketServerTest, APeerSendingOneMessageSlowlyIsNotDroppedAsSilent) {
    limits.idleTimeout = 400ms;
    startServer();
    // A phone that reads nothing, so it would answer no ping of the server.
    TlsWsClient::Options quiet;
    // Incoming data stays unread, so no ping of the server gets an answer, and arriving bytes are
    // the one sign of life left.
    quiet.readIncoming = false;
    auto phone = connectClient("127.0.0.1", quiet);
    phone->sendPacket(WSPacket(WSAction::auth, WSPacket::Payload{{"token", "good"}}));
    // The client cannot see its own success packet yet, so the server's callback is what tells the
    // test that the sign-in is done.
    ASSERT_TRUE(eventually([&] { return connectedIds().size() == 1; }));

    // One "ping" spread over three idle timeouts.
    WSPacket ping(WSAction::ping);
    // Twelve pieces 100 ms apart take about 1.2 s, three times the 400 ms timeout. The message is
    // incomplete until the end, so the server must count single pieces as activity and not just
    // whole messages.
    phone->sendTextInPieces(ping.encode(), 12, 100ms);
    // Reading starts only now, and what waited comes out in the order it was sent: the sign-in
    // answer, then the pong.
    phone->startReading();
    auto success = phone->readPacket();
    EXPECT_TRUE(success && success->action() == WSAction::authSuccess);
    auto pong = phone->readPacket();
    EXPECT_TRUE(pong && pong->id() == ping.id());
    EXPECT_TRUE(disconnectedIds().empty());
}

TEST_F(WebSocketServerTest, ConnectionsWaitingForAuthAreCappedPerHostAndInAll) {
    limits.maxPendingPerHost = 3;
    limits.maxPending = 8;
    startServer();
    auto phone = authenticatedClient();  // authenticated ones count against no cap

    // Five from one host: its two oldest make room.
    testing::LoopbackFlood oneHost;
    // Five arrive and three may wait, so two are closed. All five still finish the upgrade,
    // because room is made by closing the oldest and not by refusing the newcomer.
    auto result = oneHost.open(server->port(), 5, 5, 0, 1, bexil::testing::scaled(20s));
    ASSERT_EQ(result.upgraded, 5u);
    EXPECT_EQ(oneHost.closedByServer(300ms), 2u);
    // One signed-in phone plus the three connections still waiting.
    EXPECT_EQ(connectionCount(), 1u + 3u);

    // Eight more from eight hosts: the first host's three are the oldest.
    testing::LoopbackFlood manyHosts;
    // Three waiting and eight new ones make eleven against a total cap of eight, so the three
    // oldest have to go.
    result = manyHosts.open(server->port(), 8, 1, 10, 1, bexil::testing::scaled(20s));
    ASSERT_EQ(result.upgraded, 8u);
    // The count is cumulative: the two closed earlier plus these three. None of the newer eight
    // may be among the closed.
    EXPECT_EQ(oneHost.closedByServer(300ms), 5u);
    EXPECT_EQ(manyHosts.closedByServer(100ms), 0u);
    EXPECT_EQ(connectionCount(), 1u + 8u);

    // A phone still gets in, at the cost of the oldest waiting connection.
    auto late = authenticatedClient();
    // The ninth waiting connection pushes out the oldest of the eight. Once it has signed in it
    // leaves the waiting group, so two signed-in and seven waiting ones remain.
    EXPECT_EQ(manyHosts.closedByServer(300ms), 1u);
    WSPacket ping(WSAction::ping);
    late->sendPacket(ping);
    auto pong = late->readPacket();
    EXPECT_TRUE(pong && pong->id() == ping.id());
    EXPECT_EQ(connectionCount(), 2u + 7u);
    // Connections closed to make room had not signed in, so the owner hears of no departure.
    EXPECT_TRUE(disconnectedIds().empty());

    // One line when each flood starts, not one per connection.
    EXPECT_EQ(loggedCount("LAN connection flood from " + testing::LoopbackFlood::sourceAddress(0) + ": "), 1u);
    EXPECT_EQ(loggedCount("LAN connection flood: 8 connections waiting for auth"), 1u);
}

TEST_F(WebSocketServerTest, RefusalsTimeoutsAndBansAreLoggedWithPeerAndReasonButNoToken) {
    startServer();
    auto refuse = [&] {
        auto client = connectClient();
        // The token contains a word that is easy to search for, so a leak into any log line is
        // caught below.
        auto answer = client->authenticate("bad-secret-token");
        ASSERT_TRUE(answer);
        EXPECT_TRUE(client->waitClosed());
    };
    refuse();
    refuse();
    refuse();
    {
        auto early = connectClient("::1");
        early->sendPacket(WSPacket(WSAction::workspaceList));
        EXPECT_TRUE(early->readPacket().has_value());
    }
    auto silent = connectClient("::1");
    // The client's upgrade can finish before the server's: a close then
    // would drop the answer, so wait for the server to read.
    ASSERT_TRUE(silent->pingRoundTrip());
    // Three seconds end the silent client's wait and add the sixth line, still inside the same
    // logging window.
    clock.advance(3s);
    EXPECT_TRUE(silent->readPacket().has_value());

    ASSERT_TRUE(eventually([&] { return logged().size() == 6; }));
    // Comparing the full list also fixes the order: the ban line follows the third refusal that
    // caused it.
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "LAN auth failed for 127.0.0.1: token refused",
                            "LAN auth failed for 127.0.0.1: token refused",
                            "LAN auth failed for 127.0.0.1: token refused",
                            "LAN host 127.0.0.1 banned for 300 s after 3 refused tokens",
                            "LAN auth failed for ::1: not authenticated (workspace:list before auth)",
                            "LAN auth failed for ::1: auth timeout",
                        }));
    for (const auto& line : logged()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;

    // A burst beyond the budget is held back and counted in the next window.
    for (int i = 0; i < 30; ++i) {
        auto client = connectClient("::1");
        client->sendPacket(WSPacket(WSAction::ping));
        EXPECT_TRUE(client->waitClosed());
    }
    // Six lines were already logged in this window, and 14 more bring it to 20. The other 16 of
    // the 30 are held back and counted.
    EXPECT_EQ(loggedCount("LAN auth failed for ::1: not authenticated"), 1u + 14u);
    clock.advance(10s);
    auto after = connectClient("::1");
    after->sendPacket(WSPacket(WSAction::ping));
    EXPECT_TRUE(after->waitClosed());
    // One earlier line, 14 from the burst and the one just made give 16. That newest line opens a
    // new window, and with it comes the summary of what was held back.
    ASSERT_TRUE(eventually([&] { return loggedCount("LAN auth failed for ::1: not authenticated") == 16u; }));
    EXPECT_EQ(loggedCount("(16 more LAN server notices not logged)"), 1u);
}

TEST_F(WebSocketServerTest, ATls12ClientIsRefused) {
    startServer();
    TlsWsClient::Options options;
    options.maxTlsVersion = TLS1_2_VERSION;
    EXPECT_THROW(connectClient("127.0.0.1", options), boost::system::system_error);
    // A handshake that fails must also give its place back, or refused clients would pile up in
    // the count.
    EXPECT_TRUE(eventually([&] { return connectionCount() == 0; }));
}

TEST_F(WebSocketServerTest, WithoutATlsIdentityTheServerDoesNotStart) {
    // Held in a local variable, so TearDown has no unstarted server to stop.
    auto noIdentity = makeServer(nullptr);
    try {
        run(noIdentity->start());
        FAIL() << "started without TLS";
    } catch (const WebSocketServerError& error) {
        EXPECT_NE(std::string(error.what()).find("No TLS identity"), std::string::npos);
    }
    EXPECT_EQ(noIdentity->port(), 0);
    EXPECT_FALSE(noIdentity->certificateFingerprint().has_value());

    // Turning TLS off is refused even with a certificate at hand, so there is no way to end up
    // serving in plain text.
    auto plain = makeServer(certificates, false);
    EXPECT_THROW(run(plain->start()), WebSocketServerError);
}

TEST_F(WebSocketServerTest, APortHeldByAnotherListenerIsReportedBusy) {
    startServer();
    // Without a reclaimer the server has no means to learn who holds the port, so the message
    // stays general.
    auto second = WebSocketServer::create(pool.get_executor(), clock, certificates, nullptr, server->port(), true,
                                          [](std::string) -> asio::awaitable<bool> { co_return true; });
    try {
        run(second->start());
        FAIL() << "two servers on one port";
    } catch (const WebSocketServerError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Port " + std::to_string(server->port()) + " is in use by another program");
    }
}

// Stands in for the part that looks up and ends the holder of a port. It returns the scripted
// outcome without touching any process and records the ports it was asked about.
class ScriptedReclaimer final : public PortReclaimer {
public:
    explicit ScriptedReclaimer(Outcome outcome, std::vector<Holder> holders = {})
        : result_{outcome, std::move(holders)} {}
    Result reclaim(std::uint16_t port) override {
        asked.push_back(port);
        return result_;
    }
    std::vector<std::uint16_t> asked;

private:
    Result result_;
};

TEST_F(WebSocketServerTest, StartMakesRoomThroughTheReclaimerOrReportsThePortBusy) {
    std::uint16_t port;
    {
        // Binding to port 0 makes the system choose a free port. The acceptor closes at the end of
        // this block, which frees the number for the servers below.
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
        port = probe.local_endpoint().port();
    }
    auto validate = [](std::string) -> asio::awaitable<bool> { co_return true; };

    // The refusal names what holds the port, as far as this user can see.
    const auto text = std::to_string(port);
    // The four messages show how little may be known: no holder at all, a program whose path is
    // cut to its file name, a hidden program with a user name, and one with just a uid. The python
    // holder is listed twice but named once.
    const std::vector<std::pair<std::vector<PortReclaimer::Holder>, std::string>> holders = {
        {{}, "Port " + text + " is in use by another program"},
        {{{812, "/usr/bin/python3.11", 1000, "ada"}, {812, "/usr/bin/python3.11", 1000, "ada"}},
         "Port " + text + " is in use by python3.11 (pid 812)"},
        {{{0, "", 1001, "bob"}}, "Port " + text + " is in use by a program of bob (not visible to this user)"},
        {{{0, "", 1002, ""}}, "Port " + text + " is in use by a program of uid 1002 (not visible to this user)"},
    };
    for (const auto& [held, message] : holders) {
        auto busy = std::make_shared<ScriptedReclaimer>(PortReclaimer::Outcome::busy, held);
        auto refused = WebSocketServer::create(pool.get_executor(), clock, certificates, busy, port, true, validate);
        try {
            run(refused->start());
            ADD_FAILURE() << "started on a busy port";
        } catch (const WebSocketServerError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
        // The reclaimer is asked exactly once, for the configured port; after a busy answer the
        // start gives up instead of trying again.
        EXPECT_EQ(busy->asked, std::vector<std::uint16_t>{port});
    }

    // After ending an earlier instance the start says which, waits 0.3 s,
    // then listens.
    auto reclaimed = std::make_shared<ScriptedReclaimer>(
        PortReclaimer::Outcome::reclaimed,
        std::vector<PortReclaimer::Holder>{{4242, "/opt/Bexil.app/bexil", 1000, "ada"}});
    server = WebSocketServer::create(pool.get_executor(), clock, certificates, reclaimed, port, true, validate);
    // The server belongs to the fixture and is stopped in TearDown, after this test's locals are
    // gone. Sharing the log with the callback keeps it alive for lines written that late.
    struct Log {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    auto log = std::make_shared<Log>();
    server->onLog = [log](const std::string& line) {
        std::lock_guard lock(log->mutex);
        log->lines.push_back(line);
    };
    // Spawned without run(), which would block here for good: the start waits for a manual clock
    // that this same thread has to advance.
    auto started = asio::co_spawn(pool, server->start(), asio::use_future);
    ASSERT_TRUE(eventually([&] { return clock.pendingTimers() == 1; }));
    // Fifty real milliseconds pass and the start is still not done, so it waits for the timer and
    // does not merely finish slowly.
    EXPECT_EQ(started.wait_for(50ms), std::future_status::timeout);
    clock.advance(300ms);
    // Rethrows a failed start here, before the log and the port are checked.
    started.get();
    {
        std::lock_guard lock(log->mutex);
        EXPECT_EQ(log->lines,
                  std::vector<std::string>{"Ended the earlier bexil (pid 4242), which listened on LAN port " + text +
                                           ": it runs this program as this user, and one instance holds the port"});
    }
    EXPECT_EQ(server->port(), port);
    auto client = connectClient();
    EXPECT_TRUE(client->authenticate("anything").has_value());
}

// The cases sit on the edges of the ranges: 172.16 to 172.31 and 100.64 to 100.127 pass, and the
// neighbours on both sides do not. A link-local address may carry a zone such as %eth0. Malformed
// text and an empty host have to come back as refused rather than throw.
TEST(WebSocketServerSourceTest, OnlyLocalNetworksAreAllowed) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"192.168.1.20", true},
        {"10.1.2.3", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"169.254.3.4", true},
        {"100.64.0.1", true},
        {"100.127.0.1", true},
        {"127.0.0.1", true},
        {"127.8.9.10", true},
        {"::1", true},
        {"fe80::1", true},
        {"fe80::1%eth0", true},
        {"172.15.0.1", false},
        {"172.32.0.1", false},
        {"100.63.0.1", false},
        {"100.128.0.1", false},
        {"8.8.8.8", false},
        {"fd00::1", false},
        {"2001:db8::1", false},
        {"::ffff:10.0.0.1", false},
        {"172.x.0.1", false},
        {"172.", false},
        {"", false},
        {"11.0.0.1", false},
    };
    for (const auto& [host, allowed] : cases) EXPECT_EQ(WebSocketServer::isAllowedSource(host), allowed) << host;
}

// One address must always give one key, however it was written, since bans and caps are kept per
// host. Long zero runs are therefore shortened, while the v4-mapped form keeps its prefix and so
// differs from plain 10.0.0.1.
TEST(WebSocketServerSourceTest, HostKeysUseTheUsualNotation) {
    EXPECT_EQ(WebSocketServer::hostKey(asio::ip::make_address("192.168.1.20")), "192.168.1.20");
    EXPECT_EQ(WebSocketServer::hostKey(asio::ip::make_address("2001:0db8:0000:0000:0000:0000:0000:0001")),
              "2001:db8::1");
    EXPECT_EQ(WebSocketServer::hostKey(asio::ip::make_address("::ffff:10.0.0.1")), "::ffff:10.0.0.1");
}

}  // namespace
}  // namespace bexil
