// Start and stop of the daemon against the stand-in backend on loopback and
// a real relay client talking to a fake relay.
#include <boost/asio/co_spawn.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "daemon/core/E2ECrypto.hpp"
#include "daemon/core/LifecycleFixture.hpp"
#include "shared/util/Base64.hpp"

namespace bexil {
namespace {

using namespace std::chrono_literals;
using testing::LifecycleTest;

bool verifies(const Bytes& publicKeyDER, const std::string& message, const Bytes& signature) {
    const unsigned char* p = publicKeyDER.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKeyDER.size()));
    if (!key) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, signature.data(), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

class DaemonStartTest : public LifecycleTest {};

TEST_F(DaemonStartTest, StartRegistersGoesOnlineAndSignsInToTheRelayWithThePublishedKey) {
    auto& h = makeDaemon(Relay::real);
    h.run(daemon().start());

    EXPECT_TRUE(daemon().isRunning());
    EXPECT_FALSE(daemon().isStarting());
    EXPECT_FALSE(daemon().lastError());
    ASSERT_TRUE(daemon().machineId());
    EXPECT_EQ(daemon().ownerUserId(), userId);
    EXPECT_EQ(daemon().cachedAuthToken(), issued.accessToken);

    // One new row, online, carrying the probes' values and the owner.
    auto rows = machineRows();
    ASSERT_EQ(rows.size(), 1u);
    auto& row = rows[0].as_object();
    EXPECT_EQ(parseUuid(row.at("id").as_string()), daemon().machineId());
    EXPECT_EQ(parseUuid(row.at("user_id").as_string()), userId);
    EXPECT_EQ(str(row.at("status")), "online");
    EXPECT_EQ(str(row.at("hostname")), h.doubles.probes->host);
    EXPECT_EQ(str(row.at("local_ip")), *h.doubles.probes->ipAddress);
    EXPECT_EQ(str(row.at("hardware_uuid")), *h.doubles.probes->uuid);
    EXPECT_EQ(str(row.at("model_identifier")), *h.doubles.probes->model);

    // The key is published in the "\x" lower-case hex form, 184 characters.
    ASSERT_TRUE(daemon().machineKeyStore());
    const auto& der = daemon().machineKeyStore()->publicKeyDER();
    auto published = backend.publishedMachineKey(uuidUpper(*daemon().machineId()));
    ASSERT_TRUE(published);
    EXPECT_EQ(*published, hexKey(der));
    EXPECT_EQ(published->size(), 184u);

    // The relay's auth frame is signed with the key the backend now holds.
    h.runUntil([&] { return !relay->authFrames().empty() && logged("Relay connected"); });
    auto frame = relay->authFrames().front();
    EXPECT_EQ(str(frame.at("token")), issued.accessToken);
    EXPECT_EQ(str(frame.at("role")), "machine");
    EXPECT_EQ(str(frame.at("machine_id")), uuidLower(*daemon().machineId()));
    EXPECT_EQ(base64Decode(std::string(frame.at("machinePublicKey").as_string())), der);
    auto signedText = uuidLower(*daemon().machineId()) + ":" + std::to_string(frame.at("timestamp").as_int64()) +
                      ":" + uuidLower(userId);
    auto signature = base64Decode(std::string(frame.at("signature").as_string()));
    ASSERT_TRUE(signature);
    auto keyDer = backend.publishedMachineKeyDer(uuidUpper(*daemon().machineId()));
    ASSERT_TRUE(keyDer);
    EXPECT_TRUE(verifies(Bytes(keyDer->begin(), keyDer->end()), signedText, *signature));

    EXPECT_TRUE(loggedInOrder({
        "registerMachine: starting",
        "registerMachine: authenticated",
        "registerMachine: creating new",
        "registerMachine: created",
        "ensureMachinePublicKey: created MachineKeyStore (backend=software-keychain)",
        "ensureMachinePublicKey: uploaded public key (91 bytes) to Supabase",
        "Connected to relay for remote access",
        "Sleep prevention enabled (display + system/lid-close)",
        "Profile loaded: none",
        "Detected agents: []",
        "UltraContext session watcher started",
        "System dialog detector started",
        "Permission monitor started",
    }));
    // No TLS identity in this test: the LAN server says why and start goes on.
    EXPECT_EQ(countLogged("Failed to start WS server: "), 1u);

    // Timers, observers, assertions and watchers are in place.
    EXPECT_TRUE(daemon().heartbeatTimer());
    EXPECT_TRUE(daemon().tokenRefreshTimer());
    EXPECT_EQ(h.doubles.sleepWake->observerCount(SleepWakeEvent::willSleep), 1u);
    EXPECT_EQ(h.doubles.sleepWake->observerCount(SleepWakeEvent::didWake), 1u);
    EXPECT_EQ(h.doubles.power->heldCount(PowerAssertionType::preventUserIdleDisplaySleep), 1u);
    EXPECT_EQ(h.doubles.power->heldCount(PowerAssertionType::preventSystemSleep), 1u);
    EXPECT_EQ(h.doubles.dialogs->starts, 1);
    EXPECT_EQ(h.doubles.permissions->starts, 1);
    // Before the phone's key exchange nothing but relay-level packets goes
    // to the relay: the start announcement and the greeting were dropped.
    EXPECT_TRUE(relay->received().empty());
}

TEST_F(DaemonStartTest, RelayPacketsReachTheDispatcherAndTheGreetingGoesSealedAfterTheKeyExchange) {
    auto& h = makeDaemon(Relay::real);
    h.doubles.agents->detected = {"claude", "codex"};
    h.run(daemon().start());
    h.runUntil([&] { return logged("Relay connected"); });
    EXPECT_TRUE(logged("Detected agents: [\"claude\", \"codex\"]"));

    E2ECrypto phone;
    WSPacket exchange(WSAction::e2eKeyExchange, WSPacket::Payload{{"e2ePublicKey", phone.publicKeyBase64()}});
    relay->sendToAll(exchange.encode());
    h.runUntil([&] { return relay->received().size() >= 3; });

    auto received = relay->received();
    auto answer = WSPacket::decode(received[0]);
    ASSERT_EQ(answer.action(), WSAction::e2eKeyExchangeResponse);
    EXPECT_EQ(answer.id(), exchange.id());
    ASSERT_TRUE(phone.deriveSharedSecret(*answer.value("e2ePublicKey")));
    auto agents = testing::DaemonHarness::open(phone, WSPacket::decode(received[1]));
    auto openClaw = testing::DaemonHarness::open(phone, WSPacket::decode(received[2]));
    EXPECT_EQ(agents.action(), WSAction::agentsDetected);
    EXPECT_EQ(agents.value("agents"), "claude,codex");
    EXPECT_EQ(openClaw.action(), WSAction::openclawStatus);
    EXPECT_EQ(openClaw.value("running"), "false");

    // A binary frame from the relay is dropped; the link stays up.
    relay->sendToAll("frame", true);
    WSPacket ping(WSAction::ping);
    relay->sendToAll(testing::DaemonHarness::seal(phone, ping).encode());
    h.runUntil([&] { return relay->received().size() >= 4; });
    auto pong = testing::DaemonHarness::open(phone, WSPacket::decode(relay->received()[3]));
    EXPECT_EQ(pong.action(), WSAction::pong);
    EXPECT_EQ(pong.id(), ping.id());
}

TEST_F(DaemonStartTest, StartWhileSignedOutRunsEveryStepWithoutTheRelay) {
    access->signOut();
    auto& h = makeDaemon(Relay::real);
    h.run(daemon().start());

    EXPECT_TRUE(daemon().isRunning());
    EXPECT_FALSE(daemon().machineId());
    EXPECT_FALSE(daemon().ownerUserId());
    EXPECT_EQ(daemon().lastError(), "Register failed: Auth session missing.");
    EXPECT_TRUE(logged("registerMachine: FAILED — Auth session missing."));
    EXPECT_TRUE(logged("Profile loaded: none"));
    EXPECT_TRUE(logged("Detected agents: []"));
    EXPECT_TRUE(logged("Permission monitor started"));
    // The relay part says nothing and opens nothing.
    EXPECT_EQ(countLogged("connectRelay"), 0u);
    EXPECT_EQ(countLogged("Connected to relay"), 0u);
    EXPECT_EQ(relay->connections(), 0);
    EXPECT_TRUE(machineRows().empty());
}

TEST_F(DaemonStartTest, ASecondStartReturnsAtOnceWhileStartingAndWhileRunning) {
    auto& h = makeDaemon();
    backend.injectFault({"/rest/v1/machines", 0, 200ms, false, 1, false});
    bool firstDone = false;
    boost::asio::co_spawn(h.runtime.mainExecutor(), daemon().start(), [&](std::exception_ptr) { firstDone = true; });
    h.runUntil([&] { return logged("registerMachine: authenticated"); });
    EXPECT_TRUE(daemon().isStarting());

    h.run(daemon().start());
    EXPECT_EQ(countLogged("registerMachine: starting"), 1u);
    h.runUntil([&] { return firstDone; });
    EXPECT_TRUE(daemon().isRunning());

    auto requestsBefore = backend.requests().size();
    auto logBefore = daemon().debugLog();
    h.run(daemon().start());
    EXPECT_EQ(backend.requests().size(), requestsBefore);
    EXPECT_EQ(daemon().debugLog(), logBefore);
    EXPECT_EQ(h.doubles.permissions->starts, 1);
}

TEST_F(DaemonStartTest, StopTearsDownAtOnceThenMarksTheMachineOffline) {
    auto& h = makeDaemon(Relay::real);
    h.run(daemon().start());
    h.runUntil([&] { return logged("Relay connected"); });
    h.doubles.log->clear();

    daemon().stop();
    EXPECT_FALSE(daemon().isRunning());
    EXPECT_TRUE(logged("Sleep prevention disabled"));
    EXPECT_TRUE(h.doubles.power->held().empty());
    EXPECT_EQ(daemon().displaySleepAssertionID(), 0u);
    EXPECT_EQ(daemon().systemSleepAssertionID(), 0u);
    EXPECT_EQ(h.doubles.sleepWake->observerCount(SleepWakeEvent::willSleep), 0u);
    EXPECT_EQ(h.doubles.sleepWake->observerCount(SleepWakeEvent::didWake), 0u);
    EXPECT_FALSE(daemon().heartbeatTimer());
    EXPECT_FALSE(daemon().tokenRefreshTimer());
    EXPECT_FALSE(daemon().tokenRetryTask());
    EXPECT_EQ(h.doubles.dialogs->stops, 1);
    EXPECT_EQ(h.doubles.permissions->cancels, 1);

    auto id = *daemon().machineId();
    h.runUntil([&] { return rowWithId(id).at("status") == "offline" && relay->openConnections() == 0; });
    h.runUntil([&] { return logged("Relay disconnected — reconnecting automatically"); });
    EXPECT_EQ(h.doubles.log->names(), std::vector<std::string>{"shutdownAll"});
    // Nothing is left to fire: no beat, no refresh, no reconnect.
    h.pump();
    EXPECT_EQ(h.clock.pendingTimers(), 0u);
}

TEST_F(DaemonStartTest, AStopThatComesWhileStartingWins) {
    auto& h = makeDaemon(Relay::real);
    // The machine query waits, so the start is still registering when the
    // stop comes.
    backend.injectFault({"/rest/v1/machines", 0, 300ms, false, 1, false});
    bool startDone = false;
    boost::asio::co_spawn(h.runtime.mainExecutor(), daemon().start(), [&](std::exception_ptr) { startDone = true; });
    h.runUntil([&] { return logged("registerMachine: authenticated"); });

    daemon().stop();
    h.runUntil([&] { return startDone; });

    EXPECT_FALSE(daemon().isRunning());
    EXPECT_FALSE(daemon().isStarting());
    EXPECT_FALSE(daemon().heartbeatTimer());
    EXPECT_FALSE(daemon().tokenRefreshTimer());
    EXPECT_TRUE(h.doubles.power->held().empty());
    EXPECT_EQ(h.doubles.sleepWake->observerCount(SleepWakeEvent::didWake), 0u);
    EXPECT_EQ(h.doubles.permissions->starts, 0);
    EXPECT_EQ(countLogged("Permission monitor started"), 0u);
    // The row the start made after the stop ends offline, and no relay link
    // stays open.
    ASSERT_TRUE(daemon().machineId());
    auto id = *daemon().machineId();
    h.runUntil([&] { return rowWithId(id).at("status") == "offline"; });
    EXPECT_EQ(relay->connections(), 0);

    // A later start brings the daemon up again on the same row.
    h.run(daemon().start());
    EXPECT_TRUE(daemon().isRunning());
    EXPECT_EQ(daemon().machineId(), id);
    EXPECT_EQ(str(rowWithId(id).at("status")), "online");
}

TEST_F(DaemonStartTest, TheQuitTimeRequestMarksTheRowOfflineWithinThreeSeconds) {
    auto& h = makeDaemon();
    h.run(daemon().registerMachine());
    ASSERT_TRUE(daemon().machineId());
    auto id = *daemon().machineId();

    // Neither a machine id nor a token alone sends anything.
    daemon().markOfflineOnQuit();
    EXPECT_TRUE(access->quitTimeouts().empty());

    daemon().cachedAuthToken() = issued.accessToken;
    backend.clearRequests();
    daemon().markOfflineOnQuit();
    EXPECT_EQ(access->quitTimeouts(), std::vector<std::chrono::milliseconds>{3000ms});
    EXPECT_EQ(str(rowWithId(id).at("status")), "offline");
    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PATCH");
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer " + issued.accessToken);
    EXPECT_EQ(requests[0].headers.at("apikey"), backend.anonKey());
    auto body = boost::json::parse(requests[0].body).as_object();
    EXPECT_EQ(str(body.at("status")), "offline");
    EXPECT_TRUE(parseInternetDateTime(body.at("last_seen_at").as_string()));

    daemon().setMachineId(std::nullopt);
    daemon().markOfflineOnQuit();
    EXPECT_EQ(access->quitTimeouts().size(), 1u);
}

}  // namespace
}  // namespace bexil
