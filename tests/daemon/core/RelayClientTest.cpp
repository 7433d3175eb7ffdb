/*
 * Exercises the relay client's login, delivery, back-off, keep-alive, queue limits and disconnect
 * over real loopback sockets, with a scripted relay on the other end. Client and relay share one
 * io_context that the test thread pumps through run(), until() and settle(), so the recorded
 * vectors and counters need no lock, and no handler runs between those calls. Two kinds of time
 * are in play: sockets move in real time, while the client's waits follow a manual clock that a
 * test has to advance. A typical test sets the relay's mode, connects, waits for a recorded
 * effect, then advances the clock to just before and just onto a deadline.
 */
#include "daemon/core/RelayClient.hpp"

#include <deque>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "daemon/core/MachineKeyStore.hpp"
#include "shared/util/Base64.hpp"
#include "support/ManualClock.hpp"
#include "support/Eventually.hpp"

namespace bexil {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Keeps key material in memory, so each test starts with an empty key store and leaves nothing on
// the machine. Entries sit under the two names joined by a slash; storing again under the same
// pair replaces the value.
class MapKeychain : public Keychain {
public:
    std::optional<Bytes> read(std::string_view s, std::string_view a) override {
        auto it = items.find(std::string(s) + "/" + std::string(a));
        // A missing entry gives nullopt rather than empty bytes, so the two cases stay distinct. A
        // hit hands out a copy, which stays valid after the entry is replaced or removed.
        return it == items.end() ? std::nullopt : std::optional<Bytes>(it->second);
    }
    void store(std::string_view s, std::string_view a, ByteView d) override {
        items[std::string(s) + "/" + std::string(a)] = Bytes(d.begin(), d.end());
    }
    bool remove(std::string_view s, std::string_view a) override {
        return items.erase(std::string(s) + "/" + std::string(a)) > 0;
    }
    std::map<std::string, Bytes> items;
};

// A scripted relay on loopback: records every auth frame and behaves as the
// test says for each new connection.
class FakeRelay {
public:
    // accept acknowledges the login and keeps reading. refuse closes with a policy error and sends
    // no acknowledgement. The other three acknowledge first: silent then holds the socket open
    // unread, oversize sends one 5 MiB message and reads on, and answerOnceAndClose closes at
    // once.
    enum class Mode { accept, refuse, silent, oversize, answerOnceAndClose };

    // Port 0 lets the system pick a free port, so parallel test runs do not collide. url() reads
    // the chosen port back from the acceptor and therefore works only while the acceptor is open.
    explicit FakeRelay(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io, acceptLoop(), asio::detached);
    }
    ~FakeRelay() { stop(); }

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws"; }

    // Closing the acceptor fails the pending accept, which ends acceptLoop(), and closing the
    // sockets fails the pending reads, which ends the serve() coroutines. Those endings run only
    // when the io_context is next pumped, and they still use this object. A second call, as from
    // the destructor, finds nothing left to close.
    void stop() {
        boost::system::error_code ec;
        acceptor_.close(ec);
        for (auto& ws : sockets_) beast::get_lowest_layer(*ws).close();
        sockets_.clear();
    }
    // Closes every open socket, as a relay that drops its connections.
    void dropAll() {
        // Closes the TCP socket under the WebSocket with no close handshake, so the client sees a
        // broken link and not an orderly goodbye.
        for (auto& ws : sockets_) beast::get_lowest_layer(*ws).close();
        sockets_.clear();
    }
    void sendToAll(const std::string& text, bool binary = false) {
        for (auto& ws : sockets_) {
            // These are blocking writes on the same thread that runs the client, so nothing is
            // read while they run. What a test sends in one go has to fit in the kernel's socket
            // buffers, or the write never returns.
            ws->binary(binary);
            ws->write(asio::buffer(text));
        }
    }

    // Sampled once per connection, after its auth frame arrives. Changing it later affects the
    // connections that follow, not the one already being served.
    Mode mode = Mode::accept;
    std::vector<boost::json::object> authFrames;
    std::vector<std::string> received;
    // Counts finished WebSocket handshakes, not logins: it can be 1 while authFrames is still
    // empty.
    int connections = 0;

private:
    using Stream = websocket::stream<beast::tcp_stream>;

    asio::awaitable<void> acceptLoop() {
        for (;;) {
            boost::system::error_code ec;
            auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            // Each connection gets its own coroutine, so the loop is at once ready to accept the
            // next one even if this one hangs.
            asio::co_spawn(acceptor_.get_executor(), serve(std::make_shared<Stream>(std::move(socket))),
                           asio::detached);
        }
    }

    // Holds its own reference to the stream, so the stream outlives its removal from sockets_ by
    // dropAll() or stop() until the pending operation has completed with an error.
    asio::awaitable<void> serve(std::shared_ptr<Stream> ws) {
        boost::system::error_code ec;
        ws->read_message_max(8 << 20);
        co_await ws->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        ++connections;
        sockets_.push_back(ws);
        beast::flat_buffer buffer;
        co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        authFrames.push_back(boost::json::parse(beast::buffers_to_string(buffer.data())).as_object());
        // async_read appends to the buffer, so without this the next message would arrive glued to
        // the auth frame.
        buffer.clear();
        Mode current = mode;
        if (current == Mode::refuse) {
            // Taken off the list before the close begins, so that sendToAll() and dropAll() no
            // longer touch a stream with a close under way.
            std::erase(sockets_, ws);
            co_await ws->async_close(websocket::close_code::policy_error,
                                     asio::redirect_error(asio::use_awaitable, ec));
            co_return;
        }
        // The text has to outlive the asynchronous write. As a local of the coroutine it stays
        // alive across the co_await.
        std::string ack = WSPacket(WSAction::pong).encode();
        co_await ws->async_write(asio::buffer(ack), asio::redirect_error(asio::use_awaitable, ec));
        if (current == Mode::answerOnceAndClose) {
            std::erase(sockets_, ws);
            co_await ws->async_close(websocket::close_code::going_away, asio::redirect_error(asio::use_awaitable, ec));
            co_return;
        }
        if (current == Mode::oversize) {
            // 5 << 20 is 5,242,880 bytes, sent as a single message after the acknowledgement, so
            // the link is up before it fails.
            std::string big(5 << 20, 'x');
            co_await ws->async_write(asio::buffer(big), asio::redirect_error(asio::use_awaitable, ec));
        }
        // A silent relay never reads again, so it never answers a ping.
        if (current == Mode::silent) co_return;
        for (;;) {
            co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            received.push_back(beast::buffers_to_string(buffer.data()));
            buffer.clear();
        }
        // After dropAll() or stop() the stream is already gone from the list and this removes
        // nothing; it matters when the client is the one that closed.
        std::erase(sockets_, ws);
    }

    tcp::acceptor acceptor_;
    // Shares ownership with serve(). In silent mode serve() has returned, and this entry alone
    // keeps the connection open.
    std::vector<std::shared_ptr<Stream>> sockets_;
};

class RelayClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        relay = std::make_unique<FakeRelay>(io);
        makeClient(relay->url());
    }
    // The order matters. The disconnect needs a live io_context and relay; the first settle() lets
    // the relay's coroutines see their closed sockets; the client goes next, and the second
    // settle() runs what its end leaves queued. The relay goes last because its coroutines use its
    // members until they finish.
    void TearDown() override {
        if (client) run(client->disconnect());
        relay->stop();
        settle();
        client.reset();
        settle();
        relay.reset();
    }

    // Replaces any earlier client, so a test can call it again to aim at another URL. The
    // callbacks write into the fixture and capture it by pointer.
    void makeClient(std::string url) {
        RelayClient::Options options;
        options.relayURL = std::move(url);
        // A constant 0 takes the jitter out of the back-off, which lets tests check waits to the
        // second.
        options.random = [] { return 0.0; };
        options.refreshSession = [this]() -> asio::awaitable<std::optional<std::string>> {
            // Counted before the token is built, so the first refresh yields token-1. The number
            // in a token thus tells how many refreshes came before that login.
            ++refreshes;
            if (refreshFails) co_return std::nullopt;
            co_return "token-" + std::to_string(refreshes);
        };
        client = RelayClient::create(io.get_executor(), clock, options);
        client->setOnConnectionStateChanged([this](bool up, int attempts) { states.emplace_back(up, attempts); });
        client->setOnPacketReceived([this](WSPacket p) { packets.push_back(std::move(p)); });
        client->setOnBinaryReceived([this](Bytes b) { binaries.push_back(std::move(b)); });
        client->setOnDisconnected([this] { ++disconnects; });
    }

    // Spawns the coroutine and pumps the io_context until it has delivered a value. An exception
    // from the task is rethrown inside the completion handler, travels out through run_for() and
    // fails the calling test.
    template <class T>
    T run(asio::awaitable<T> task) {
        std::optional<T> result;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
            if (e) std::rethrow_exception(e);
            result = std::move(value);
        });
        until([&] { return result.has_value(); });
        return *result;
    }
    void run(asio::awaitable<void> task) {
        bool done = false;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
            done = true;
        });
        until([&] { return done; });
    }
    // Runs real I/O until `pred` holds; virtual time stands still meanwhile.
    template <class Pred>
    bool until(Pred pred, std::chrono::milliseconds limit = bexil::testing::scaled(3s)) {
        // The limit is measured in real time, because the manual clock would never reach it by
        // itself. The predicate is evaluated between bursts of I/O, not inside a handler, so it
        // may itself call run(), as the checks on reconnectAttempts() do.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred() && std::chrono::steady_clock::now() < deadline) {
            // An io_context that ran out of work stays stopped, and run_for() would return at once
            // without handling anything new.
            io.restart();
            io.run_for(2ms);
        }
        return pred();
    }
    // The predicate never holds, so this pumps for the full time. It is used before checking that
    // something did not happen, where there is no event to wait for.
    void settle() {
        until([] { return false; }, bexil::testing::scaled(50ms));
    }
    // Connected to a relay that takes the login and then reads nothing more.
    void connectSilently() {
        relay->mode = FakeRelay::Mode::silent;
        run(client->connect("t", std::nullopt));
        // A failed ASSERT leaves only this helper; the calling test carries on after it.
        ASSERT_TRUE(until([&] { return client->isConnected(); }));
    }
    // The relay reads again: the link is back after its first back-off.
    void expectBackAfterItsFirstBackOff() {
        relay->mode = FakeRelay::Mode::accept;
        // Two seconds is the first back-off without jitter, so a client that had already climbed
        // to 4 s would not be back yet.
        clock.advance(2s, &io);
        ASSERT_TRUE(until([&] { return client->isConnected(); }));
        EXPECT_EQ(relay->connections, 2);
    }

    // Declared first and so destroyed last: the relay's acceptor and sockets and the client's work
    // are bound to it.
    asio::io_context io;
    testing::ManualClock clock;
    std::unique_ptr<FakeRelay> relay;
    std::shared_ptr<RelayClient> client;
    // Each reported change as up or down with the attempt count, in order. Tests compare the whole
    // list, which also catches reports that should not have come.
    std::vector<std::pair<bool, int>> states;
    std::vector<WSPacket> packets;
    std::vector<Bytes> binaries;
    int refreshes = 0;
    int disconnects = 0;
    bool refreshFails = false;
};

// The signer refers to the store and does not own it, so the store must live until the last login
// signed through this identity.
MachineAuthIdentity identityFrom(MachineKeyStore& store) {
    return MachineAuthIdentity{"0b5e2d1c-1a2b-4c3d-8e4f-000000000001", "7f3e2d1c-1a2b-4c3d-8e4f-000000000002",
                               store.publicKeyDER(), [&store](Bytes b) { return store.sign(std::move(b)); }};
}

TEST_F(RelayClientTest, AuthFrameCarriesVerifiableMachineSignature) {
    MapKeychain keychain;
    MachineKeyStore store(keychain, io.get_executor());
    run(client->connect("access-1", identityFrom(store)));
    ASSERT_TRUE(until([&] { return client->isConnected(); }));
    EXPECT_EQ(states, (std::vector<std::pair<bool, int>>{{true, 0}}));

    ASSERT_EQ(relay->authFrames.size(), 1u);
    const auto& frame = relay->authFrames[0];
    EXPECT_EQ(frame.at("action"), "auth");
    EXPECT_EQ(frame.at("token"), "access-1");
    EXPECT_EQ(frame.at("role"), "machine");
    EXPECT_EQ(frame.at("machine_id"), "0b5e2d1c-1a2b-4c3d-8e4f-000000000001");
    auto timestamp = frame.at("timestamp").as_int64();
    // Equality holds exactly because the manual clock has not moved since the login.
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch()).count();
    EXPECT_EQ(timestamp, now);

    auto key = base64Decode(frame.at("machinePublicKey").as_string());
    auto signature = base64Decode(frame.at("signature").as_string());
    ASSERT_TRUE(key && signature);
    EXPECT_EQ(*key, store.publicKeyDER());
    // The signed text is machine id, timestamp in milliseconds and the identity's second id,
    // joined by colons. It is rebuilt here from the frame's own timestamp, so a signature over any
    // other value fails.
    std::string signedText =
        "0b5e2d1c-1a2b-4c3d-8e4f-000000000001:" + std::to_string(timestamp) + ":7f3e2d1c-1a2b-4c3d-8e4f-000000000002";
    // d2i_PUBKEY moves the pointer it is given past the parsed bytes, hence a separate copy. The
    // key it returns belongs to the caller and is freed below.
    const unsigned char* p = key->data();
    EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(key->size()));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, signature->data(), signature->size(),
                               reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size()),
              1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);

    // A later connect without an identity keeps the earlier one.
    run(client->connect("access-2", std::nullopt));
    ASSERT_TRUE(until([&] { return relay->authFrames.size() == 2; }));
    EXPECT_TRUE(relay->authFrames[1].contains("signature"));
    EXPECT_EQ(relay->authFrames[1].at("token"), "access-2");
}

TEST_F(RelayClientTest, DeliversPacketsAndBinaryAndDropsWhatIsNoPacket) {
    run(client->connect("t", std::nullopt));
    ASSERT_TRUE(until([&] { return client->isConnected(); }));
    EXPECT_FALSE(relay->authFrames[0].contains("machine_id"));
    ASSERT_EQ(packets.size(), 1u);  // the relay's acknowledgement
    relay->sendToAll("not json");
    relay->sendToAll(R"({"id":"x","action":"git:blame","timestamp":"2026-01-31T09:15:02Z"})");
    relay->sendToAll(WSPacket(WSAction::relayNoClients).encode());
    relay->sendToAll("\x01\x02", true);
    // The binary message was sent last and one connection keeps its order, so once it is here the
    // three texts before it have been handled. The two that are no packets then show as missing
    // from the list.
    ASSERT_TRUE(until([&] { return !binaries.empty(); }));
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[1].action(), WSAction::relayNoClients);
    EXPECT_EQ(binaries[0], (Bytes{1, 2}));

    client->send(WSPacket(WSAction::ping, WSPacket::Payload{{"k", "v"}}, "P1"));
    ASSERT_TRUE(until([&] { return !relay->received.empty(); }));
    EXPECT_EQ(WSPacket::decode(relay->received[0]).id(), "P1");
}

TEST_F(RelayClientTest, RefusingRelayBacksOffExponentiallyWithRefreshedTokens) {
    relay->mode = FakeRelay::Mode::refuse;
    run(client->connect("t0", std::nullopt));
    // Waiting for the attempt count as well as the connection makes sure the client has noticed
    // the refusal before the clock moves.
    ASSERT_TRUE(until([&] { return relay->connections == 1 && run(client->reconnectAttempts()) == 1; }));
    // With no jitter the sleeps are 2, 4, 8, 16, 32, 60, 60 s.
    int expected = 1;
    for (int delay : {2, 4, 8, 16, 32, 60, 60}) {
        // Stops one second short of the retry, then takes the last second. For the third delay, 8
        // s, the count stays at 3 after 7 s and becomes 4 at 8 s, with the login carrying token-3.
        clock.advance(std::chrono::seconds(delay - 1), &io);
        settle();
        EXPECT_EQ(relay->connections, expected) << "too early before the " << delay << " s retry";
        clock.advance(1s, &io);
        ++expected;
        ASSERT_TRUE(until([&] { return relay->authFrames.size() == std::size_t(expected); })) << delay;
        EXPECT_EQ(relay->authFrames.back().at("token").as_string(), "token-" + std::to_string(expected - 1));
        // Gives the client time to count this refusal and start its next wait. Virtual time
        // advanced before that wait begins would not count towards it.
        until([&] { return run(client->reconnectAttempts()) == expected; }, bexil::testing::scaled(500ms));
    }
    // A refused login never brings the link up, so neither an up nor a down is reported.
    EXPECT_TRUE(states.empty());
    EXPECT_EQ(refreshes, 7);

    // The relay comes back: the next attempt holds.
    relay->mode = FakeRelay::Mode::accept;
    clock.advance(60s, &io);
    ASSERT_TRUE(until([&] { return client->isConnected(); }));
    EXPECT_EQ(states, (std::vector<std::pair<bool, int>>{{true, 0}}));
}

TEST_F(RelayClientTest, DropAfterUpReportsOnceAndRetriesAfterTwoSeconds) {
    run(client->connect("t", std::nullopt));
    ASSERT_TRUE(until([&] { return client->isConnected(); }));
    relay->dropAll();
    ASSERT_TRUE(until([&] { return states.size() == 2; }));
    EXPECT_EQ(states[1], (std::pair<bool, int>{false, 0}));
    clock.advance(1s, &io);
    settle();
    EXPECT_EQ(relay->connections, 1);
    clock.advance(1s, &io);
    ASSERT_TRUE(until([&] { return client->isConnected(); }));
    EXPECT_EQ(relay->connections, 2);
}

TEST_F(RelayClientTest, ALinkThatDropsSoonAfterItsFirstMessageKeepsClimbingTheBackOff) {
    relay->mode = FakeRelay::Mode::answerOnceAndClose;
    run(client->connect("t", std::nullopt));
    // Each round adds two states: up on the acknowledgement, down on the close.
    ASSERT_TRUE(until([&] { return relay->connections == 1 && states.size() == 2; }));
    // Each attempt logs in and is answered, yet the waits grow as for a refusal.
    int expected = 1;
    for (int delay : {2, 4, 8, 16, 32, 60}) {
        clock.advance(std::chrono::seconds(delay - 1), &io);
        settle();
        EXPECT_EQ(relay->connections, expected) << "too early before the " << delay << " s retry";
        clock.advance(1s, &io);
        ++expected;
        ASSERT_TRUE(until([&] { return relay->connections == expected && states.size() == 2u * expected; })) << delay;
    }
    EXPECT_EQ(packets.size(), std::size_t(expected));

    // A link that holds for a while starts the back-off over.
    relay->mode = FakeRelay::Mode::accept;
    clock.advance(60s, &io);
    ASSERT_TRUE(until([&] { return client->isConnected(); }));
    // The link now stays up for the span after which it counts as stable. The drop that follows is
    // retried after 2 s, where the climb would have meant 60 s.
    clock.advance(RelayClient::kStableLink, &io);
    settle();
    ++expected;
    relay->dropAll();
    ASSERT_TRUE(until([&] { return !client->isConnected(); }));
    clock.advance(1s, &io);
    settle();
    EXPECT_EQ(relay->connections, expected);
    clock.advance(1s, &io);
    ASSERT_TRUE(until([&] { return client->isConnected(); }));
    EXPECT_EQ(relay->connections, expected + 1);
}

TEST_F(RelayClientTest, DisconnectStopsReconnecting) {
    run(client->connect("t", std::nullopt));
    ASSERT_TRUE(until([&] { return client->isConnected(); }));
    run(client->disconnect());
    EXPECT_FALSE(client->isConnected());
    // Ten minutes is far beyond the longest back-off of 60 s, so a retry still scheduled would
    // show up as a second connection.
    clock.advance(600s, &io);
    settle();
    EXPECT_EQ(relay->connections, 1);
    // Told as a disconnect, not as a drop that reconnects.
    EXPECT_EQ(states, (std::vector<std::pair<bool, int>>{{true, 0}}));
    EXPECT_EQ(disconnects, 1);

    // A disconnect of a link that is not up says nothing.
    run(client->disconnect());
    settle();
    EXPECT_EQ(disconnects, 1);
}

TEST_F(RelayClientTest, WhatTheRelaySendsAfterADisconnectLeavesTheLinkDown) {
    run(client->connect("t", std::nullopt));
    ASSERT_TRUE(until([&] { return client->isConnected(); }));
    // Taken while the link is up and its keep-alive is waiting, as the mark the count must fall
    // below after the disconnect.
    auto pingsBefore = clock.pendingTimers();
    // The close handshake takes a round trip; what the relay sent before it
    // heard of the close still arrives.
    for (int i = 0; i < 500; ++i) relay->sendToAll(WSPacket(WSAction::relayMachineOnline).encode());
    // Mid-stream, a read under way.
    while (packets.size() < 20) io.run_one();
    bool done = false;
    asio::co_spawn(io, client->disconnect(), [&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(until([&] { return done; }));
    settle();
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(states, (std::vector<std::pair<bool, int>>{{true, 0}}));
    EXPECT_LT(clock.pendingTimers(), pingsBefore) << "no keep-alive is left running";
}

TEST_F(RelayClientTest, ConnectReturnsWhileARelayThatNeverAnswersHoldsTheHandshake) {
    // Accepts TCP and never says a word, so the WebSocket handshake hangs.
    tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::vector<tcp::socket> held;
    std::function<void()> accept = [&] {
        silent.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            // Keeps the accepted socket open; dropping it would close the connection and end the
            // handshake the test wants to hang. The error check has to come first, since the last
            // handler runs during TearDown, when these locals are gone.
            held.push_back(std::move(socket));
            accept();
        });
    };
    accept();
    makeClient("ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ws");

    run(client->connect("t", std::nullopt));
    ASSERT_TRUE(until([&] { return held.size() == 1; }));
    // There is no open link to carry this packet. Handing it over must neither fail nor make the
    // client look connected.
    client->send(WSPacket(WSAction::ping));
    settle();
    EXPECT_FALSE(client->isConnected());
    EXPECT_TRUE(states.empty());

    // A disconnect cuts the attempt off, and nothing retries.
    run(client->disconnect());
    clock.advance(600s, &io);
    settle();
    EXPECT_EQ(held.size(), 1u);
    EXPECT_EQ(run(client->reconnectAttempts()), 0);
    EXPECT_TRUE(states.empty());
    // The link was never up, so ending the attempt is not announced as a disconnect.
    EXPECT_EQ(disconnects, 0);
    boost::system::error_code ignored;
    silent.close(ignored);
}

TEST_F(RelayClientTest, FramesHandedOverWhileTheAuthFrameIsSignedFollowIt) {
    MapKeychain keychain;
    MachineKeyStore store(keychain, io.get_executor());
    bool signing = false;
    bool release = false;
    auto identity = identityFrom(store);
    identity.signer = [&](Bytes message) -> asio::awaitable<Bytes> {
        signing = true;
        // A real timer, unlike the client's own waits: the manual clock stands still here, and a
        // wait on it would never end.
        asio::steady_timer wait(io);
        while (!release) {
            wait.expires_after(1ms);
            co_await wait.async_wait(asio::use_awaitable);
        }
        co_return co_await store.sign(std::move(message));
    };

    bool connected = false;
    asio::co_spawn(io, client->connect("t", identity), [&](std::exception_ptr) { connected = true; });
    // The socket is open and the signature still pending: a send now must
    // wait behind the auth frame.
    ASSERT_TRUE(until([&] { return signing && relay->connections == 1; }));
    client->send(WSPacket(WSAction::ping, std::nullopt, "EARLY"));
    std::optional<bool> binarySent;
    client->sendBinary(Bytes{9}, [&](bool sent) { binarySent = sent; });
    settle();
    // connect() has not completed, although the WebSocket is open: it waits for the signature.
    EXPECT_FALSE(connected);
    EXPECT_TRUE(relay->authFrames.empty());

    release = true;
    ASSERT_TRUE(until([&] { return connected && relay->received.size() == 2; }));
    ASSERT_EQ(relay->authFrames.size(), 1u);
    EXPECT_EQ(relay->authFrames[0].at("action"), "auth");
    EXPECT_TRUE(relay->authFrames[0].contains("signature"));
    // Text and binary keep the order in which they were handed over, and both come after the auth
    // frame.
    EXPECT_EQ(WSPacket::decode(relay->received[0]).id(), "EARLY");
    EXPECT_EQ(relay->received[1], "\x09");
    EXPECT_EQ(binarySent, true);
}

TEST_F(RelayClientTest, ForceReconnectDuringBackOffOpensExactlyOneSocket) {
    relay->mode = FakeRelay::Mode::refuse;
    run(client->connect("t", std::nullopt));
    ASSERT_TRUE(until([&] { return run(client->reconnectAttempts()) == 1; }));
    relay->mode = FakeRelay::Mode::accept;
    run(client->forceReconnect());
    ASSERT_TRUE(until([&] { return client->isConnected(); }));
    EXPECT_EQ(relay->connections, 2);
    // Longer than any back-off, so the wait that was pending when the reconnect was forced would
    // have fired by now and opened a third connection.
    clock.advance(120s, &io);
    settle();
    EXPECT_EQ(relay->connections, 2);
    // A forced reconnect also fetches a fresh token first, and does so once.
    EXPECT_EQ(relay->authFrames.back().at("token"), "token-1");
}

TEST_F(RelayClientTest, RelayThatStopsAnsweringPingsIsDropped) {
    relay->mode = FakeRelay::Mode::silent;
    run(client->connect("t", std::nullopt));
    ASSERT_TRUE(until([&] { return client->isConnected(); }));
    clock.advance(30s, &io);  // ping goes out, no pong comes
    settle();
    EXPECT_TRUE(client->isConnected());
    // Set before the link falls, so that the reconnect meets a relay that reads. The current
    // connection is not affected and stays silent.
    relay->mode = FakeRelay::Mode::accept;
    clock.advance(30s, &io);  // the pong is still missing
    ASSERT_TRUE(until([&] { return !client->isConnected(); }));
    EXPECT_EQ(states.back(), (std::pair<bool, int>{false, 0}));
    clock.advance(2s, &io);
    ASSERT_TRUE(until([&] { return client->isConnected(); }));
    EXPECT_EQ(relay->connections, 2);
}

TEST_F(RelayClientTest, ARelayThatStopsReadingIsCutOffAtTheQueueCapAndTheLinkComesBack) {
    connectSilently();
    // Four times the cap, handed over faster than the relay (not at all)
    // takes it: the socket is cut off instead of the queue growing.
    const std::string piece(64 * 1024, 'x');
    // Each round hands over 64 pieces of 64 KiB, 4 MiB in all, then pumps briefly so that writes
    // and the cut-off can happen. The bound on the total ends the loop even if the link never
    // drops.
    for (std::size_t sent = 0; sent < 4 * RelayClient::kMaxQueuedBytes && client->isConnected();
         sent += 64 * piece.size()) {
        for (int i = 0; i < 64; ++i) client->sendText(piece);
        until([] { return false; }, 20ms);
    }
    ASSERT_TRUE(until([&] { return !client->isConnected(); }));
    EXPECT_EQ(states.back(), (std::pair<bool, int>{false, 0}));
    expectBackAfterItsFirstBackOff();
}

TEST_F(RelayClientTest, AWriteTheRelayNeverTakesCutsTheSocketOffAtItsDeadline) {
    connectSilently();
    // Below the cap, above what the sockets between hold.
    const std::string piece(512 * 1024, 'x');
    // 24 pieces of 512 KiB make 12 MiB. Part of it fills the socket buffers, and then a write
    // stays pending because the relay does not read.
    for (int i = 0; i < 24; ++i) client->sendText(piece);
    settle();
    ASSERT_TRUE(client->isConnected());
    clock.advance(RelayClient::kWriteDeadline, &io);
    ASSERT_TRUE(until([&] { return !client->isConnected(); }));
    expectBackAfterItsFirstBackOff();
}

// The login was written at the start; a write that begins half a deadline
// later still has its whole deadline, and not a moment more.
TEST_F(RelayClientTest, AWriteBegunLaterStillHasItsWholeDeadline) {
    connectSilently();
    const auto half = RelayClient::kWriteDeadline / 2;
    clock.advance(half, &io);
    const std::string piece(512 * 1024, 'x');
    for (int i = 0; i < 24; ++i) client->sendText(piece);
    settle();
    // A full deadline has now passed since the login but only half of one since these writes
    // began. A timer left over from the login would cut the link off here.
    clock.advance(half, &io);
    settle();
    EXPECT_TRUE(client->isConnected());
    clock.advance(half, &io);
    ASSERT_TRUE(until([&] { return !client->isConnected(); }));
    expectBackAfterItsFirstBackOff();
}

TEST_F(RelayClientTest, OversizeMessageFailsTheLink) {
    relay->mode = FakeRelay::Mode::oversize;
    run(client->connect("t", std::nullopt));
    // Under sanitizers the 4 MiB of fragments take a while to arrive.
    ASSERT_TRUE(until([&] { return states.size() == 2; }, bexil::testing::scaled(20s)));
    EXPECT_EQ(states[1], (std::pair<bool, int>{false, 0}));
    // The failed link goes down the ordinary retry path, so it already counts one attempt.
    EXPECT_EQ(run(client->reconnectAttempts()), 1);
}

TEST_F(RelayClientTest, RefusesPlainWebSocketOffLoopbackAndBadURLs) {
    for (std::string url : {"ws://relay.example.com/ws", "", "not a url", "http://127.0.0.1:1/ws"}) {
        makeClient(url);
        run(client->connect("t", std::nullopt));
        settle();
        EXPECT_FALSE(client->isConnected()) << url;
        // Zero attempts shows that the URL was turned down before any connection was tried: a
        // failed try would have started the back-off and counted as 1.
        EXPECT_EQ(run(client->reconnectAttempts()), 0) << url;
    }
}

TEST_F(RelayClientTest, BinaryWithoutSocketIsReportedNotSent) {
    std::optional<bool> sent;
    client->sendBinary(Bytes{1}, [&](bool ok) { sent = ok; });
    // The callback runs even with no socket, with false, so a caller waiting for the outcome is
    // not left hanging.
    ASSERT_TRUE(until([&] { return sent.has_value(); }));
    EXPECT_FALSE(*sent);
    run(client->connect("t", std::nullopt));
    ASSERT_TRUE(until([&] { return client->isConnected(); }));
    // Cleared so that the wait below sees the second result and not the first one.
    sent.reset();
    client->sendBinary(Bytes{1, 2, 3}, [&](bool ok) { sent = ok; });
    ASSERT_TRUE(until([&] { return sent.has_value(); }));
    EXPECT_TRUE(*sent);
}

}  // namespace
}  // namespace bexil
