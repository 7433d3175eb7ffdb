/*
 * Runs a daemon with its LAN server on a loopback port and plays the phones against it with TLS
 * WebSocket clients. The fixture prepares the daemon, starts the runtime and then the server, and
 * the tests sign in with a token and, where they want sealed traffic, an E2E public key. Daemon
 * state is reached by posting to the main executor and waiting on a future, while handler calls
 * are read from the recording doubles. Most effects arrive on other threads, so tests poll for
 * them instead of checking once. Two guard types occupy the blocking pool or the main actor to
 * show what still works meanwhile, and a last test starts the server without a TLS identity.
 */
#include <condition_variable>
#include <future>
#include <mutex>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "daemon/core/CoreTestUtil.hpp"
#include "daemon/core/DaemonManager.hpp"
#include "shared/crypto/E2ECrypto.hpp"
#include "daemon/core/TLSCertificateManager.hpp"
#include "daemon/core/WebSocketServer.hpp"
#include "shared/util/Base64.hpp"
#include "shared/util/DateFormats.hpp"
#include "support/DaemonHarness.hpp"
#include "support/CertificateFingerprint.hpp"
#include "support/Eventually.hpp"
#include "support/DaemonDoubles.hpp"
#include "support/TlsWsClient.hpp"

namespace bexil {
namespace {

namespace asio = boost::asio;
using PhoneLanClient = testing::TlsWsClient;
using testing::fingerprintOf;

// The next packet with that action, skipping others.
std::optional<WSPacket> readAction(PhoneLanClient& phone, WSAction action) {
    // The deadline is checked between reads, so it bounds a run of unwanted packets, while a read
    // that yields nothing ends the search at once. Skipped packets are consumed: a later call
    // can't find them, so wait for actions in the order they are expected to arrive.
    auto deadline = std::chrono::steady_clock::now() + bexil::testing::scaled(std::chrono::seconds(5));
    while (std::chrono::steady_clock::now() < deadline) {
        auto packet = phone.readPacket();
        if (!packet) return std::nullopt;
        if (packet->action() == action) return packet;
    }
    return std::nullopt;
}

// Takes the public key out of the DER certificate and checks an RSA-PSS signature with SHA-256
// over the bytes of `message`. The tests pass the phone-facing E2E key as its base64 text, so the
// signature is checked over that text and not over the decoded key.
bool verifyPss(const Bytes& certificateDer, std::string_view message, const Bytes& signature) {
    // d2i_X509 moves the pointer it is given past what it parsed, so it gets a copy of the
    // address.
    const unsigned char* p = certificateDer.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificateDer.size()));
    if (!cert) return false;
    EVP_PKEY* key = X509_get_pubkey(cert);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // The order matters: the init call creates `pctx`, and the padding must be set on it before
    // the verify, because an RSA key otherwise defaults to PKCS#1 v1.5 padding and a PSS signature
    // would be refused. The chain stops at the first step that does not return 1.
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_DigestVerify(ctx, signature.data(), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    // `pctx` belongs to `ctx` and goes with it, so it has no free of its own. X509_get_pubkey
    // returned a reference of its own, which is why the key is freed apart from the certificate.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    X509_free(cert);
    return ok;
}

// Holds every thread of the runtime's blocking pool with work that ends only
// when the test lets it go, or when the holder goes, so a failing test still
// lets the runtime join its pool.
class BlockingPoolHold {
public:
    // Posts one task per thread, and each task blocks its thread until the release. `threads` must
    // equal the size of the pool: with fewer tasks a thread stays free, and with more the surplus
    // waits in the queue, so `holding_` can't reach `threads_`. The default fits a runtime built
    // with default options, as the fixture's is.
    explicit BlockingPoolHold(Runtime& runtime, unsigned threads = Runtime::Options{}.blockingThreads)
        : threads_(threads) {
        for (unsigned i = 0; i < threads_; ++i)
            asio::post(runtime.blockingExecutor(), [this] {
                std::unique_lock lock(mutex_);
                ++holding_;
                changed_.notify_all();
                // The wait gives up the mutex, so the other tasks can enter and count themselves.
                // The predicate guards against spurious wake-ups and lets a task that finds
                // `released_` already set pass straight through.
                changed_.wait(lock, [this] { return released_; });
                --holding_;
                // Notified with the mutex still held: release() can't return from its wait until
                // the lock is given up, so the condition variable is still there during the call.
                changed_.notify_all();
            });
    }
    ~BlockingPoolHold() { release(); }
    BlockingPoolHold(const BlockingPoolHold&) = delete;
    BlockingPoolHold& operator=(const BlockingPoolHold&) = delete;

    // True once each thread of the pool runs one of the held tasks.
    bool holdsEveryThread(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // When the limit runs out the result is the predicate's last value, so false means that
        // some thread was still doing other work.
        return changed_.wait_for(lock, limit, [this] { return holding_ == threads_; });
    }
    // Lets the held tasks end and waits until they have.
    void release() {
        // A second call returns at once, since `released_` stays true and the count is already
        // zero. That lets a test release early and the destructor call it again.
        std::unique_lock lock(mutex_);
        released_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return holding_ == 0; });
    }

private:
    const unsigned threads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned holding_ = 0;
    bool released_ = false;
};

// A running daemon with a real LAN server on an ephemeral loopback port.
class LanSessionTest : public ::testing::Test {
protected:
    // The owner and the detected agents are set before the runtime starts, directly from the test
    // thread; once it runs, the tests go through onMain(). The two tokens come from the same
    // backend and differ in the account, so a refusal of `otherToken` is about whose it is and not
    // about its form.
    void SetUp() override {
        certificates = std::make_shared<TLSCertificateManager>(dir.path() / "tls", "test-mac");
        ownerToken = doubles.backend->issueToken(owner, newUuidText());
        otherToken = doubles.backend->issueToken(randomUuid(), newUuidText());
        auto services = doubles.make();
        services.certificates = certificates;
        // Port 0 lets the operating system pick a free port, and the one it picked is read back
        // from the server below.
        services.lanPort = 0;
        daemon = DaemonManager::create(runtime, std::move(services));
        daemon->presence().setOwnerUserId(owner);
        daemon->setDetectedAgents({"claude", "gemini"});
        runtime.start();
        // An empty round trip: its return shows that the main executor is running tasks.
        onMain([](DaemonManager&) {});
        auto started = std::promise<void>();
        // The completion handler drops the exception and just marks the end, so the wait also ends
        // when the start fails. A failure then shows as port 0, and the assertion prints the debug
        // log with it.
        asio::co_spawn(runtime.mainExecutor(), daemon->connections().startWebSocketServer(),
                       [&](std::exception_ptr) { started.set_value(); });
        started.get_future().wait();
        port = onMain([](DaemonManager& d) { return d.connections().wsServer()->port(); });
        ASSERT_NE(port, 0) << onMain([](DaemonManager& d) { return d.state().debugLog(); });
    }

    // Stopping the server is a coroutine on the main executor, so it has to finish while the
    // runtime still runs. The daemon is let go after the runtime has stopped. The null check
    // covers a SetUp that ended before the daemon was created.
    void TearDown() override {
        if (daemon && daemon->connections().wsServer()) {
            std::promise<void> stopped;
            asio::co_spawn(runtime.mainExecutor(), daemon->connections().wsServer()->stop(),
                           [&](std::exception_ptr) { stopped.set_value(); });
            stopped.get_future().wait();
        }
        runtime.stop();
        daemon.reset();
    }

    // Runs `fn` on the main actor and waits for its result.
    template <class Fn>
    auto onMain(Fn fn) -> decltype(fn(std::declval<DaemonManager&>())) {
        using Result = decltype(fn(*daemon));
        // The task may capture locals by reference because this call blocks until the promise is
        // set. Call it from the test thread: from the main actor it would wait for a task queued
        // behind itself.
        std::promise<Result> promise;
        asio::post(runtime.mainExecutor(), [&] {
            if constexpr (std::is_void_v<Result>) {
                fn(*daemon);
                promise.set_value();
            } else {
                promise.set_value(fn(*daemon));
            }
        });
        return promise.get_future().get();
    }

    // Polls the main actor until `check` holds or two seconds pass.
    template <class Check>
    bool eventually(Check check) {
        // Each poll runs `check` as a task on the main actor, so `check` must not call onMain()
        // itself, and a main actor held by BusyMainActor would block the poll beyond its limit.
        return testing::eventually([&] { return onMain(check); }, bexil::testing::scaled(std::chrono::seconds(2)));
    }

    // Authenticates and returns "auth:success".
    std::optional<WSPacket> authenticate(PhoneLanClient& phone, WSPacket::Payload payload) {
        // Returns the first packet whatever its action, which is auth:fail in the refusal tests,
        // so callers check the action. The greetings that follow a success stay unread on the
        // connection.
        phone.connect("127.0.0.1", port);
        phone.sendPacket(WSPacket(WSAction::auth, std::move(payload)));
        return phone.readPacket();
    }

    testing::ScopedTempDir dir;
    std::string ownerToken, otherToken;
    // Declared before the runtime, which is built from it, so that it is also destroyed after the
    // runtime.
    SystemClock clock;
    Runtime runtime{clock};
    testing::RecordingServices doubles;
    std::shared_ptr<TLSCertificateManager> certificates;
    std::shared_ptr<DaemonManager> daemon;
    Uuid owner = randomUuid();
    std::uint16_t port = 0;
};

// Follows one sign-in through its three packets: auth:success, then the detected agents, then the
// openclaw status. It then uses the key from the first to send a sealed request.
TEST_F(LanSessionTest, TheOwnersPhoneGetsTheSignedKeyThenTheGreetings) {
    E2ECrypto phoneKey;
    PhoneLanClient phone;
    auto success = authenticate(phone, {{"token", ownerToken}, {"e2ePublicKey", phoneKey.publicKeyBase64()}});
    ASSERT_TRUE(success);
    ASSERT_EQ(success->action(), WSAction::authSuccess);

    auto fingerprint = std::string(*success->value("fingerprint"));
    // The fingerprint in the packet is matched first with the certificate the TLS connection
    // presented and then with the certificate in the packet. The signature below is checked with
    // that same certificate, which ties the E2E key to the TLS identity.
    EXPECT_EQ(fingerprint, fingerprintOf(phone.peerCertificateDER()));
    auto certificate = base64Decode(*success->value("tlsCertificate"));
    ASSERT_TRUE(certificate);
    EXPECT_EQ(fingerprintOf(*certificate), fingerprint);
    auto publicKey = std::string(*success->value("e2ePublicKey"));
    // 88 base64 characters are 22 groups of four, which hold 64 to 66 bytes.
    EXPECT_EQ(publicKey.size(), 88u);
    EXPECT_TRUE(verifyPss(*certificate, publicKey, *base64Decode(*success->value("e2eKeySignature"))));

    auto agents = phone.readPacket();
    auto openclaw = phone.readPacket();
    ASSERT_TRUE(agents && openclaw);
    EXPECT_EQ(agents->action(), WSAction::agentsDetected);
    EXPECT_EQ(agents->payload(), (WSPacket::Payload{{"agents", "claude,gemini"}}));
    EXPECT_EQ(openclaw->action(), WSAction::openclawStatus);
    EXPECT_EQ(openclaw->payload(), (WSPacket::Payload{{"installed", "false"}, {"running", "false"}}));
    // The greetings are packets of their own and not replies, so none of them reuses the id of
    // auth:success.
    EXPECT_NE(agents->id(), success->id());
    EXPECT_NE(agents->id(), openclaw->id());

    // The LAN key now opens what the phone seals.
    ASSERT_TRUE(phoneKey.deriveSharedSecret(publicKey));
    WSPacket inner(WSAction::gitDiff, WSPacket::Payload{{"path", "/p"}});
    auto sealed = phoneKey.encrypt(asBytes(inner.encode()));
    phone.sendPacket(WSPacket(WSAction::e2eEncrypted, WSPacket::Payload{{"data", base64Encode(*sealed)}}, inner.id()));
    // The request passes through the connection and the main actor before the handler double
    // records it, so the log is polled before its first entry is read.
    ASSERT_TRUE(eventually([&](DaemonManager&) { return !doubles.log->calls().empty(); }));
    auto lanId = onMain([](DaemonManager& d) { return d.router().lastActiveClientId(); });
    EXPECT_NE(lanId, "relay");
    EXPECT_EQ(onMain([](DaemonManager& d) { return d.connections().connectedClients(); }), 1);
    auto call = doubles.log->calls()[0];
    EXPECT_EQ(call.name, "handleGitDiff");
    EXPECT_EQ(call.clientId, lanId);
    EXPECT_EQ(call.packet->id(), inner.id());
}

// Signs in two phones with different keys and then uses the first again, so a session shared
// between them or replaced by the later sign-in would fail the first round of the loop.
TEST_F(LanSessionTest, EachPhoneKeepsItsOwnSealedSessionWhenAnotherSignsIn) {
    E2ECrypto firstKey, secondKey;
    PhoneLanClient first, second;
    auto firstIn = authenticate(first, {{"token", ownerToken}, {"e2ePublicKey", firstKey.publicKeyBase64()}});
    ASSERT_TRUE(firstIn && firstIn->action() == WSAction::authSuccess);
    ASSERT_TRUE(firstKey.deriveSharedSecret(std::string(*firstIn->value("e2ePublicKey"))));
    auto secondIn = authenticate(second, {{"token", ownerToken}, {"e2ePublicKey", secondKey.publicKeyBase64()}});
    ASSERT_TRUE(secondIn && secondIn->action() == WSAction::authSuccess);
    ASSERT_TRUE(secondKey.deriveSharedSecret(std::string(*secondIn->value("e2ePublicKey"))));

    // After the second sign-in the first phone's sealed ping and sudo
    // password still open, each with its own key only.
    for (auto [phone, key, name] :
         {std::tuple{&first, &firstKey, "first"}, std::tuple{&second, &secondKey, "second"}}) {
        SCOPED_TRACE(name);
        // Cleared for each round, so the count of one below covers this phone's calls and not
        // those of the round before.
        doubles.log->clear();
        WSPacket ping(WSAction::ping);
        auto sealed = key->encrypt(asBytes(ping.encode()));
        // The outer packet is not given the ping's id, so a pong that carries that id shows that
        // the envelope was opened and the inner packet read.
        phone->sendPacket(WSPacket(WSAction::e2eEncrypted, WSPacket::Payload{{"data", base64Encode(*sealed)}}));
        auto pong = readAction(*phone, WSAction::pong);
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->id(), ping.id());
        E2ECrypto& other = key == &firstKey ? secondKey : firstKey;
        // The password sealed with the other phone's key goes first. A single recorded call,
        // holding this phone's own text, then shows that the first was dropped and the second
        // opened; the handler sees the plain text under "password", not the sealed field.
        phone->sendPacket(WSPacket(WSAction::sudoResponse,
                                   WSPacket::Payload{{"encryptedPassword", *other.encryptString("not-mine")}}));
        phone->sendPacket(
            WSPacket(WSAction::sudoResponse, WSPacket::Payload{{"encryptedPassword", *key->encryptString(name)}}));
        ASSERT_TRUE(eventually([&](DaemonManager&) { return !doubles.log->calls().empty(); }));
        auto calls = doubles.log->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].name, "sudoHandleResponse");
        EXPECT_EQ(calls[0].packet->payload(), (WSPacket::Payload{{"password", name}}));
    }
}

// The signature a LAN sign-in needs is made on a thread of its own: slow work
// that holds every thread of the blocking pool (a flood of tree walks from
// another phone) does not hold up a phone signing in.
TEST_F(LanSessionTest, APhoneSignsInWhileSlowWorkHoldsEveryThreadOfTheBlockingPool) {
    E2ECrypto firstKey;
    PhoneLanClient first;
    auto firstIn = authenticate(first, {{"token", ownerToken}, {"e2ePublicKey", firstKey.publicKeyBase64()}});
    ASSERT_TRUE(firstIn && firstIn->action() == WSAction::authSuccess);

    // Holds the pool through the second sign-in and the sealed ping. It is destroyed at the end of
    // the test body, also after a failed assertion, and so before TearDown stops the runtime.
    BlockingPoolHold slowWork(runtime);
    ASSERT_TRUE(slowWork.holdsEveryThread(bexil::testing::scaled(std::chrono::seconds(5))));

    E2ECrypto secondKey;
    PhoneLanClient second;
    auto secondIn = authenticate(second, {{"token", ownerToken}, {"e2ePublicKey", secondKey.publicKeyBase64()}});
    ASSERT_TRUE(secondIn) << "no answer to the sign-in while the blocking pool is busy";
    ASSERT_EQ(secondIn->action(), WSAction::authSuccess);
    auto certificate = base64Decode(*secondIn->value("tlsCertificate"));
    ASSERT_TRUE(certificate);
    auto publicKey = std::string(*secondIn->value("e2ePublicKey"));
    EXPECT_TRUE(verifyPss(*certificate, publicKey, *base64Decode(*secondIn->value("e2eKeySignature"))));

    // The new session is in place: its sealed ping is answered.
    ASSERT_TRUE(secondKey.deriveSharedSecret(publicKey));
    WSPacket ping(WSAction::ping);
    auto sealed = secondKey.encrypt(asBytes(ping.encode()));
    second.sendPacket(WSPacket(WSAction::e2eEncrypted, WSPacket::Payload{{"data", base64Encode(*sealed)}}));
    auto pong = readAction(second, WSAction::pong);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->id(), ping.id());
}

TEST_F(LanSessionTest, WithoutAPhoneKeyAuthSuccessCarriesOnlyTheFingerprintAndTheRelaySecret) {
    PhoneLanClient phone;
    auto success = authenticate(phone, {{"token", ownerToken}});
    ASSERT_TRUE(success);
    ASSERT_EQ(success->action(), WSAction::authSuccess);
    ASSERT_TRUE(success->payload());
    // The three are `fingerprint`, `relayPhoneId` and `relayPhoneSecret`. That leaves no room for
    // the certificate, the E2E key or its signature, which a sign-in with a phone key gets.
    EXPECT_EQ(success->payload()->size(), 3u);
    EXPECT_EQ(success->value("fingerprint")->size(), 95u);
    // What the phone proves itself with through the relay later.
    EXPECT_TRUE(success->value("relayPhoneId"));
    EXPECT_EQ(base64Decode(*success->value("relayPhoneSecret"))->size(), 32u);
}

TEST_F(LanSessionTest, TokensOfOtherAccountsAndUnknownTokensAreRefused) {
    // Three ways to be wrong: a token issued to another account, one with the shape of a JWT that
    // was not issued through issueToken(), and text that is no JWT. All get the same auth:fail
    // without a payload, so the answer does not tell them apart, and the connection is closed.
    for (std::string token : {otherToken, testing::FakeBackend::jwtShaped(newUuidText()), std::string("not-a-jwt")}) {
        PhoneLanClient phone;
        auto answer = authenticate(phone, {{"token", token}});
        ASSERT_TRUE(answer) << token;
        EXPECT_EQ(answer->action(), WSAction::authFail);
        EXPECT_FALSE(answer->payload());
        EXPECT_TRUE(phone.waitClosed());
    }
    EXPECT_EQ(onMain([](DaemonManager& d) { return d.connections().connectedClients(); }), 0);
}

TEST_F(LanSessionTest, WithoutARecordedOwnerEveryTokenIsRefused) {
    // The token is the one that signs in elsewhere, so the refusal comes from the absent owner
    // alone.
    onMain([](DaemonManager& d) { d.presence().setOwnerUserId(std::nullopt); });
    PhoneLanClient phone;
    auto answer = authenticate(phone, {{"token", ownerToken}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->action(), WSAction::authFail);
}

TEST_F(LanSessionTest, RepliesAndBroadcastsReachAuthenticatedPhonesOnly) {
    PhoneLanClient first, second, waiting;
    ASSERT_TRUE(authenticate(first, {{"token", ownerToken}}));
    // The openclaw status is the last greeting. Reading up to it leaves the connection drained, so
    // the plain readPacket() further down gets the reply and not a greeting.
    ASSERT_TRUE(readAction(first, WSAction::openclawStatus));
    ASSERT_TRUE(authenticate(second, {{"token", ownerToken}}));
    ASSERT_TRUE(readAction(second, WSAction::openclawStatus));
    waiting.connect("127.0.0.1", port);
    // Three connections are open but the count is 2: a connection that has not authenticated is
    // not a connected client.
    ASSERT_TRUE(eventually([](DaemonManager& d) { return d.connections().connectedClients() == 2; }));
    auto secondId = onMain([](DaemonManager& d) { return d.router().lastActiveClientId(); });

    WSPacket reply(WSAction::gitDiffResult, WSPacket::Payload{{"diff", "x"}}, "REQ-9");
    onMain([&](DaemonManager& d) { d.send(reply, secondId); });
    auto got = second.readPacket();
    ASSERT_TRUE(got);
    // Comparing the encoded text covers the whole packet, including the id "REQ-9", so a reply
    // must go out unchanged.
    EXPECT_EQ(got->encode(), reply.encode());

    onMain([](DaemonManager& d) {
        d.systemEvents().broadcastPermissionsStatus(BexilPermissions{true, true, true, true});
    });
    EXPECT_TRUE(readAction(first, WSAction::permissionsStatus));
    EXPECT_TRUE(readAction(second, WSAction::permissionsStatus));
    // Absence can't be polled for, so this waits a short while. No packet passes, and so does a
    // packet of another kind; the broadcast alone fails the check.
    auto nothing = waiting.readPacket(std::chrono::milliseconds(300));
    EXPECT_FALSE(nothing && nothing->action() == WSAction::permissionsStatus);
}

TEST_F(LanSessionTest, DeparturesFallBackToTheRelayAndTheLastOneStopsTheStream) {
    // A stream runs.
    onMain([&](DaemonManager&) { *doubles.streaming = true; });
    PhoneLanClient first, second;
    ASSERT_TRUE(authenticate(first, {{"token", ownerToken}}));
    ASSERT_TRUE(readAction(first, WSAction::openclawStatus));
    // The latest phone to sign in becomes the last active client, so reading the id right after
    // each sign-in tells the two apart.
    auto firstId = onMain([](DaemonManager& d) { return d.router().lastActiveClientId(); });
    ASSERT_TRUE(authenticate(second, {{"token", ownerToken}}));
    ASSERT_TRUE(readAction(second, WSAction::openclawStatus));
    auto secondId = onMain([](DaemonManager& d) { return d.router().lastActiveClientId(); });
    ASSERT_NE(firstId, secondId);

    // A client that leaves while another is the last active one changes nothing.
    first.close();
    ASSERT_TRUE(eventually([](DaemonManager& d) { return d.connections().connectedClients() == 1; }));
    // The first phone was not the last active one, so its departure moves neither the reply target
    // nor the stream.
    EXPECT_EQ(onMain([](DaemonManager& d) { return d.router().lastActiveClientId(); }), secondId);
    EXPECT_TRUE(doubles.log->names().empty());

    second.close();
    ASSERT_TRUE(eventually([](DaemonManager& d) { return d.router().lastActiveClientId() == "relay"; }));
    ASSERT_TRUE(eventually([&](DaemonManager&) { return !doubles.log->names().empty(); }));
    // The exact list shows that the stream was stopped once and that no other recorded handler
    // ran. The relay was not connected here, which is the case the log line names.
    EXPECT_EQ(doubles.log->names(), std::vector<std::string>{"stopStreaming"});
    EXPECT_NE(onMain([](DaemonManager& d) {
                  return d.state().debugLog();
              }).find("Last LAN client disconnected (no relay) — stopping stream"),
              std::string::npos);
    EXPECT_EQ(onMain([](DaemonManager& d) { return d.connections().connectedClients(); }), 0);
}

TEST_F(LanSessionTest, WithTheRelayUpTheStreamOutlivesTheLastLanClient) {
    // The relay's state is the difference from the test above: the reply target still falls back
    // to "relay", but the stream is left running.
    doubles.relay->setConnected(true);
    onMain([&](DaemonManager&) { *doubles.streaming = true; });
    PhoneLanClient phone;
    ASSERT_TRUE(authenticate(phone, {{"token", ownerToken}}));
    ASSERT_TRUE(readAction(phone, WSAction::openclawStatus));
    phone.close();
    ASSERT_TRUE(eventually([](DaemonManager& d) { return d.router().lastActiveClientId() == "relay"; }));
    // The fallback has been seen by now; the pause gives a stop call time to appear before the log
    // is checked for being empty.
    std::this_thread::sleep_for(bexil::testing::scaled(std::chrono::milliseconds(50)));
    EXPECT_TRUE(doubles.log->names().empty());
}

TEST_F(LanSessionTest, ALanPingIsAnsweredAndCountsAsActivity) {
    PhoneLanClient phone;
    ASSERT_TRUE(authenticate(phone, {{"token", ownerToken}}));
    ASSERT_TRUE(readAction(phone, WSAction::openclawStatus));
    auto before = onMain([](DaemonManager& d) { return d.lastClientActivity(); });
    // Keeps the two activity times apart, so the comparison below can't find them equal because
    // the ping came within the same clock tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    WSPacket ping(WSAction::ping);
    phone.sendPacket(ping);
    auto pong = phone.readPacket();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->action(), WSAction::pong);
    EXPECT_EQ(pong->id(), ping.id());
    // Polled, because the pong may reach the phone before the main actor has recorded the
    // activity.
    EXPECT_TRUE(
        eventually([&](DaemonManager& d) { return d.lastClientActivity() && d.lastClientActivity() != before; }));
}

// A phone signed in with a key of its own, its greetings read; `clientId`
// is the id the daemon knows it by.
struct SealedPhone {
    PhoneLanClient client;
    E2ECrypto key;
    std::string clientId;
};

// The main actor held busy until the guard goes, as a long handler holds it.
class BusyMainActor {
public:
    // Returns once the main actor is inside the task, so whatever is sent afterwards finds it
    // busy. Until end() is called, onMain() and eventually() would wait forever.
    explicit BusyMainActor(Runtime& runtime) {
        std::promise<void> entered;
        asio::post(runtime.mainExecutor(), [&entered, released = release_.get_future().share()] {
            entered.set_value();
            released.wait();
        });
        entered.get_future().wait();
    }
    ~BusyMainActor() { end(); }
    void end() {
        // Setting a promise twice throws, so the flag makes later calls do nothing. The destructor
        // can then follow a test that has already called end().
        if (!std::exchange(ended_, true)) release_.set_value();
    }

private:
    std::promise<void> release_;
    bool ended_ = false;
};

class LanSealedSessionTest : public LanSessionTest {
protected:
    // A failed assertion returns from this function but not from the test, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. The id is read as the last active client, which is this phone's as
    // long as no other client becomes active in between.
    void signIn(SealedPhone& phone) {
        auto success =
            authenticate(phone.client, {{"token", ownerToken}, {"e2ePublicKey", phone.key.publicKeyBase64()}});
        ASSERT_TRUE(success && success->action() == WSAction::authSuccess);
        ASSERT_TRUE(phone.key.deriveSharedSecret(std::string(*success->value("e2ePublicKey"))));
        ASSERT_TRUE(readAction(phone.client, WSAction::openclawStatus));
        phone.clientId = onMain([](DaemonManager& d) { return d.router().lastActiveClientId(); });
        ASSERT_NE(phone.clientId, "relay");
    }

    // The debug log's lines that hold `text`.
    std::size_t logged(const std::string& text) {
        auto log = onMain([](DaemonManager& d) { return d.state().debugLog(); });
        std::size_t count = 0;
        // Counts occurrences, resuming one character after each hit, so a line holding the text
        // twice would count as two. The messages searched for hold it once.
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    }
};

TEST_F(LanSealedSessionTest, ASealedPingIsAnsweredWhileTheMainActorIsBusyAndARequestWaitsForIt) {
    SealedPhone phone;
    ASSERT_NO_FATAL_FAILURE(signIn(phone));
    doubles.log->clear();

    BusyMainActor busy(runtime);
    WSPacket request(WSAction::gitHistory, WSPacket::Payload{{"path", "/p"}});
    // The request goes out before the ping, so the pong below has overtaken a request that is
    // still waiting.
    phone.client.sendPacket(testing::DaemonHarness::seal(phone.key, request));
    WSPacket ping(WSAction::ping);
    phone.client.sendPacket(testing::DaemonHarness::seal(phone.key, ping));
    // The phone's keep-alive does not wait for a long handler on the main actor.
    auto pong = readAction(phone.client, WSAction::pong);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->id(), ping.id());
    // Read straight from the double, since a round trip through the main actor would block here.
    // It is empty because the request has not reached its handler yet.
    EXPECT_TRUE(doubles.log->calls().empty());

    busy.end();
    ASSERT_TRUE(eventually([&](DaemonManager&) { return !doubles.log->calls().empty(); }));
    auto calls = doubles.log->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "handleGitHistory");
    EXPECT_EQ(calls[0].clientId, phone.clientId);
    EXPECT_EQ(calls[0].packet->id(), request.id());
    EXPECT_TRUE(eventually([](DaemonManager& d) { return d.lastClientActivity().has_value(); }));
}

TEST_F(LanSealedSessionTest, EachEnvelopeOpensOnceWithItsOwnPhonesSessionInTheOrderSent) {
    SealedPhone phone;
    ASSERT_NO_FATAL_FAILURE(signIn(phone));
    // This key agrees a secret with the phone's public key, but the daemon's session for the phone
    // was made from the daemon's own key, so it can't open what the stranger seals.
    E2ECrypto stranger;
    ASSERT_TRUE(stranger.deriveSharedSecret(phone.key.publicKeyBase64()));
    doubles.log->clear();

    auto request = [](std::string path) { return WSPacket(WSAction::gitHistory, WSPacket::Payload{{"path", path}}); };
    auto first = request("/first");
    auto firstEnvelope = testing::DaemonHarness::seal(phone.key, first);
    auto nested = request("/nested");
    auto plain = request("/plain");
    // Sealed by the phone's clock ten minutes ago.
    auto stale =
        WSPacket::decode(R"({"id":"STALE-1","action":")" + std::string(rawValue(WSAction::gitHistory)) +
                         R"(","payload":{"path":"/stale"},"timestamp":")" +
                         formatInternetDateTime(std::chrono::system_clock::now() - std::chrono::minutes(10)) + R"("})");
    WSPacket ping(WSAction::ping);
    auto pingEnvelope = testing::DaemonHarness::seal(phone.key, ping);

    struct Case {
        const char* what;
        WSPacket sent;
    };
    // In order: /first is handled, its repeat is a replay, the stranger's fails to open, the stale
    // one is outside the horizon, /nested is handled, the inner repeat is a replay, /plain is
    // handled, the ping is answered and its repeat is a replay. That gives three handled requests,
    // three replays, one failure and one horizon drop.
    const std::vector<Case> cases = {
        {"fresh", firstEnvelope},
        {"the same bytes again", firstEnvelope},
        {"sealed with a key this phone does not hold", testing::DaemonHarness::seal(stranger, request("/other"))},
        {"sealed outside the replay horizon", testing::DaemonHarness::seal(phone.key, stale)},
        {"an envelope in an envelope",
         testing::DaemonHarness::seal(phone.key, testing::DaemonHarness::seal(phone.key, nested))},
        {"a replay inside a fresh envelope", testing::DaemonHarness::seal(phone.key, firstEnvelope)},
        {"plain between the sealed ones", plain},
        {"a sealed ping", pingEnvelope},
        {"the sealed ping again", pingEnvelope},
    };
    for (const auto& c : cases) phone.client.sendPacket(c.sent);
    // A plain ping after all of them: its answer comes after every answer to them.
    WSPacket marker(WSAction::ping);
    phone.client.sendPacket(marker);
    std::vector<std::string> pongs;
    // Collects pongs until the marker's arrives. A second answer to the repeated sealed ping would
    // stand before it and break the comparison below.
    while (pongs.empty() || pongs.back() != marker.id()) {
        auto pong = readAction(phone.client, WSAction::pong);
        ASSERT_TRUE(pong) << "no answer to the marker";
        pongs.push_back(pong->id());
    }
    EXPECT_EQ(pongs, (std::vector<std::string>{ping.id(), marker.id()}));

    // Waits for at least three calls, so a surplus call shows up in the list comparison instead of
    // as a timeout.
    ASSERT_TRUE(eventually([&](DaemonManager&) { return doubles.log->calls().size() >= 3; }));
    std::vector<std::string> handled;
    for (const auto& call : doubles.log->calls()) {
        EXPECT_EQ(call.clientId, phone.clientId);
        handled.push_back(std::string(*call.packet->value("path")));
    }
    EXPECT_EQ(handled, (std::vector<std::string>{"/first", "/nested", "/plain"}));
    EXPECT_EQ(logged("e2eEncrypted: dropped replayed packet from " + phone.clientId), 3u);
    EXPECT_EQ(logged("e2eEncrypted: failed to decrypt packet from " + phone.clientId), 1u);
    EXPECT_EQ(logged("e2eEncrypted: dropped packet from " + phone.clientId + " sealed outside the replay horizon"), 1u);

    // The main actor opens with the same window: what the connection opened
    // is a replay there too.
    onMain([&](DaemonManager& d) { d.router().receivePacket(firstEnvelope, phone.clientId); });
    // Three replays came through the connection and this one was handed to the router directly,
    // which makes four. The handler count stays at three.
    EXPECT_EQ(logged("e2eEncrypted: dropped replayed packet from " + phone.clientId), 4u);
    EXPECT_EQ(doubles.log->calls().size(), 3u);

    // The phone gone, its session goes too.
    ASSERT_TRUE(onMain([&](DaemonManager& d) { return d.channels().lanSession(phone.clientId) != nullptr; }));
    // The session was just seen to exist, so its absence afterwards comes from the close.
    phone.client.close();
    EXPECT_TRUE(eventually([&](DaemonManager& d) { return d.channels().lanSession(phone.clientId) == nullptr; }));
}

TEST(LanServerStartTest, AServerThatCannotStartIsLoggedAndTheDaemonGoesOn) {
    SystemClock clock;
    Runtime runtime{clock};
    testing::RecordingServices doubles;
    auto services = doubles.make();
    services.lanPort = 0;  // no certificates: no TLS identity
    auto daemon = DaemonManager::create(runtime, std::move(services));
    runtime.start();
    std::promise<void> done;
    // The handler runs whether or not the start throws, so the wait ends in either case.
    asio::co_spawn(runtime.mainExecutor(), daemon->connections().startWebSocketServer(),
                   [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
    std::promise<std::pair<bool, std::string>> state;
    // Both values are read in one task on the main executor, so they belong to the same moment.
    asio::post(runtime.mainExecutor(), [&] {
        state.set_value({daemon->connections().wsServer() != nullptr, daemon->state().debugLog()});
    });
    auto [hasServer, log] = state.get_future().get();
    runtime.stop();
    // The server object exists although it could not start, which is why the fixture's SetUp
    // judges a start by the port and not by a null pointer.
    EXPECT_TRUE(hasServer);
    EXPECT_NE(log.find("] Failed to start WS server: "), std::string::npos) << log;
}

}  // namespace
}  // namespace bexil
