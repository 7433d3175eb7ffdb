// Start and stop of the daemon against the stand-in backend on loopback and
// a real relay client talking to the stand-in relay.
#include <boost/asio/co_spawn.hpp>
#include <boost/url/parse.hpp>

#include "shared/crypto/E2ECrypto.hpp"
#include "shared/crypto/KeyAnswerSignature.hpp"
#include "daemon/core/LifecycleFixture.hpp"
#include "platform/BeastHttpClient.hpp"
#include "shared/account/BackendClient.hpp"
#include "shared/account/ProfileService.hpp"
#include "shared/util/Base64.hpp"
#include "support/standin/StandinRelayLogin.hpp"

namespace bexil {
namespace {

using namespace std::chrono_literals;
using testing::LifecycleTest;

class DaemonStartTest : public LifecycleTest {
protected:
    // Pumps the daemon until the phone has received `count` messages.
    std::vector<testing::StandinRelayPeer::Message> receive(testing::StandinRelayPeer& phone, std::size_t count) {
        std::vector<testing::StandinRelayPeer::Message> messages;
        h->runUntil([&] {
            while (auto message = phone.next(0ms)) messages.push_back(*message);
            return messages.size() >= count;
        });
        return messages;
    }
};

TEST_F(DaemonStartTest, StartRegistersGoesOnlineAndSignsInToTheRelayWithThePublishedKey) {
    auto& h = makeDaemon(Relay::real);
    h.run(daemon().start());

    EXPECT_TRUE(daemon().state().isRunning());
    EXPECT_FALSE(daemon().isStarting());
    // This daemon has no TLS identity: the registration that follows leaves
    // the LAN server's report in place.
    EXPECT_EQ(daemon().state().lastError(),
              "LAN server: not started: No TLS identity: the LAN server has no certificate manager");
    ASSERT_TRUE(daemon().state().machineId());
    EXPECT_EQ(daemon().presence().ownerUserId(), userId);
    EXPECT_EQ(daemon().presence().cachedAuthToken(), issued.accessToken);

    // One new row, online, carrying the probes' values and the owner.
    auto rows = machineRows();
    ASSERT_EQ(rows.size(), 1u);
    auto& row = rows[0].as_object();
    EXPECT_EQ(parseUuid(row.at("id").as_string()), daemon().state().machineId());
    EXPECT_EQ(parseUuid(row.at("user_id").as_string()), userId);
    EXPECT_EQ(str(row.at("status")), "online");
    EXPECT_EQ(str(row.at("hostname")), h.doubles.probes->host);
    EXPECT_EQ(str(row.at("local_ip")), *h.doubles.probes->ipAddress);
    EXPECT_EQ(str(row.at("hardware_uuid")), *h.doubles.probes->uuid);
    EXPECT_EQ(str(row.at("model_identifier")), *h.doubles.probes->model);

    // The key is published in the "\x" lower-case hex form, 184 characters.
    ASSERT_TRUE(daemon().presence().machineKeyStore());
    const auto& der = daemon().presence().machineKeyStore()->publicKeyDER();
    auto published = backend.publishedMachineKey(uuidUpper(*daemon().state().machineId()));
    ASSERT_TRUE(published);
    EXPECT_EQ(*published, hexKey(der));
    EXPECT_EQ(published->size(), 184u);

    // The relay accepts the login: signed with the key the backend now
    // holds, for a row of the token's user.
    h.runUntil([&] { return relay->acceptedMachineLogins() == 1 && logged("Relay connected"); });
    EXPECT_TRUE(loggedInOrder({"Connected to relay for remote access", "Relay connected"}));
    EXPECT_EQ(countLogged("Connected to relay for remote access"), 1u);
    EXPECT_EQ(relay->refusedMachineLogins(), 0u);
    auto frame = *relay->lastMachineAuthFrame();
    EXPECT_EQ(str(frame.at("token")), issued.accessToken);
    EXPECT_EQ(str(frame.at("machine_id")), uuidLower(*daemon().state().machineId()));
    EXPECT_EQ(base64Decode(std::string(frame.at("machinePublicKey").as_string())), der);
    EXPECT_EQ(relay->onlineMachines(), std::vector<std::string>{uuidLower(*daemon().state().machineId())});

    EXPECT_TRUE(loggedInOrder({
        "registerMachine: starting",
        "registerMachine: authenticated",
        "registerMachine: creating new",
        "registerMachine: created",
        "ensureMachinePublicKey: created MachineKeyStore (backend=software-keychain)",
        "ensureMachinePublicKey: uploaded public key (91 bytes) to Supabase",
        "Sleep prevention enabled (display + system)",
        "Profile loaded: none",
        "Detected agents: []",
        "UltraContext session watcher started",
        "System dialog detector started",
        "Permission monitor started",
    }));
    // No TLS identity in this test: the LAN server says why and start goes on.
    EXPECT_EQ(countLogged("Failed to start WS server: "), 1u);

    // Timers, observers, assertions and watchers are in place.
    EXPECT_TRUE(daemon().presence().heartbeatTimer());
    EXPECT_TRUE(daemon().presence().tokenRefreshTimer());
    EXPECT_EQ(h.doubles.sleepWake->observerCount(SleepWakeEvent::willSleep), 1u);
    EXPECT_EQ(h.doubles.sleepWake->observerCount(SleepWakeEvent::didWake), 1u);
    EXPECT_EQ(h.doubles.power->heldCount(PowerAssertionType::preventUserIdleDisplaySleep), 1u);
    EXPECT_EQ(h.doubles.power->heldCount(PowerAssertionType::preventSystemSleep), 1u);
    EXPECT_EQ(h.doubles.dialogs->starts, 1);
    EXPECT_EQ(h.doubles.permissions->starts, 1);
}

TEST_F(DaemonStartTest, ThePhoneBehindTheRelayGetsNothingPlainAndIsGreetedSealedAfterItsKeyExchange) {
    auto& h = makeDaemon(Relay::real);
    h.doubles.agents->detected = {"claude", "codex"};
    // The phone's own sign-in, not the daemon's.
    auto phoneToken = backend.signIn("owner@standin.test", "correct horse").accessToken;
    auto phone = testing::StandinRelayPeer::phone(relay->url(), phoneToken);
    ASSERT_TRUE(relay->waitFor([&] { return relay->acceptedClientLogins() == 1; }));
    h.run(daemon().start());
    h.runUntil([&] { return logged("Relay connected"); });
    EXPECT_TRUE(logged("Detected agents: [\"claude\", \"codex\"]"));

    // Only the relay's own notice: the start announcement and the link-up
    // greeting went nowhere without the phone's key.
    auto first = receive(*phone, 1);
    EXPECT_EQ(WSPacket::decode(first[0].data).action(), WSAction::relayMachineOnline);
    EXPECT_TRUE(phone->staysQuiet());

    E2ECrypto phoneKey;
    WSPacket exchange(WSAction::e2eKeyExchange, WSPacket::Payload{{"e2ePublicKey", phoneKey.publicKeyBase64()}});
    phone->send(exchange);
    auto answer = WSPacket::decode(receive(*phone, 1)[0].data);
    ASSERT_EQ(answer.action(), WSAction::e2eKeyExchangeResponse);
    EXPECT_EQ(answer.id(), exchange.id());
    ASSERT_TRUE(phoneKey.deriveSharedSecret(*answer.value("e2ePublicKey")));
    // The machine key, as published, vouches for the answer.
    auto published = backend.rows("machine_tokens");
    ASSERT_EQ(published.size(), 1u);
    auto machineKey = testing::standin::decodePublishedKey(published[0].as_object().at("public_key").as_string());
    ASSERT_TRUE(machineKey && answer.value("machineKeySignature"));
    EXPECT_TRUE(verifyP256Signature(
        *machineKey, asBytes(keyAnswerSignedText(phoneKey.publicKeyBase64(), *answer.value("e2ePublicKey"))),
        *base64Decode(*answer.value("machineKeySignature"))));
    // Nothing more until the phone has proven itself by the pairing it scanned.
    EXPECT_TRUE(phone->staysQuiet());
    daemon().notePairingCreated("scanned-pairing-token", "SCAN-NEDC-ODE1");
    phone->send(testing::DaemonHarness::relayProof(phoneKey, *answer.value("e2ePublicKey"),
                                                   asBytes("scanned-pairing-token"), phoneToken));
    auto answers = receive(*phone, 3);
    EXPECT_EQ(testing::DaemonHarness::open(phoneKey, WSPacket::decode(answers[0].data)).action(),
              WSAction::authSuccess);
    auto agents = testing::DaemonHarness::open(phoneKey, WSPacket::decode(answers[1].data));
    auto openClaw = testing::DaemonHarness::open(phoneKey, WSPacket::decode(answers[2].data));
    EXPECT_EQ(agents.action(), WSAction::agentsDetected);
    EXPECT_EQ(agents.value("agents"), "claude,codex");
    EXPECT_EQ(openClaw.action(), WSAction::openclawStatus);
    EXPECT_EQ(openClaw.value("running"), "false");

    // A sealed request through the relay is answered through the relay.
    WSPacket ping(WSAction::ping);
    phone->send(testing::DaemonHarness::seal(phoneKey, ping));
    auto replies = receive(*phone, 1);
    auto pong = testing::DaemonHarness::open(phoneKey, WSPacket::decode(replies[0].data));
    EXPECT_EQ(pong.action(), WSAction::pong);
    EXPECT_EQ(pong.id(), ping.id());
}

TEST_F(DaemonStartTest, ARelayThatAcceptsAndNeverAnswersHoldsUpNothingAndIsNeverCalledConnected) {
    auto& h = makeDaemon(Relay::silent);
    // Within the harness's limit, far below the relay's handshake time-out.
    h.run(daemon().start());
    EXPECT_TRUE(daemon().state().isRunning());
    h.runUntil([&] { return silentRelay->accepted() == 1; });
    EXPECT_FALSE(relayClient->isConnected());

    // Everything after the relay step ran.
    ASSERT_TRUE(daemon().state().machineId());
    auto id = *daemon().state().machineId();
    EXPECT_EQ(str(rowWithId(id).at("status")), "online");
    EXPECT_TRUE(daemon().presence().heartbeatTimer());
    EXPECT_TRUE(daemon().presence().tokenRefreshTimer());
    EXPECT_EQ(h.doubles.sleepWake->observerCount(SleepWakeEvent::didWake), 1u);
    EXPECT_EQ(h.doubles.power->heldCount(PowerAssertionType::preventSystemSleep), 1u);
    EXPECT_EQ(h.doubles.permissions->starts, 1);
    EXPECT_TRUE(loggedInOrder({"registerMachine: created", "Sleep prevention enabled (display + system)",
                               "Detected agents: []", "Permission monitor started"}));

    // Stopped during the handshake: neither a connection nor a reconnect
    // is claimed.
    daemon().stop();
    h.runUntil([&] { return rowWithId(id).at("status") == "offline"; });
    h.pump();
    EXPECT_EQ(countLogged("Connected to relay"), 0u);
    EXPECT_EQ(countLogged("Relay connected"), 0u);
    EXPECT_EQ(countLogged("Relay disconnected"), 0u);
    EXPECT_EQ(h.clock.pendingTimers(), 0u);
}

TEST_F(DaemonStartTest, ASealedEnvelopeReplayedThroughTheRelayIsAnsweredOnce) {
    auto& h = makeDaemon(Relay::real);
    auto phoneToken = backend.signIn("owner@standin.test", "correct horse").accessToken;
    auto phone = testing::StandinRelayPeer::phone(relay->url(), phoneToken);
    ASSERT_TRUE(relay->waitFor([&] { return relay->acceptedClientLogins() == 1; }));
    h.run(daemon().start());
    h.runUntil([&] { return logged("Relay connected"); });
    receive(*phone, 1);  // the relay's notice that the Mac is online

    E2ECrypto phoneKey;
    phone->send(WSPacket(WSAction::e2eKeyExchange, WSPacket::Payload{{"e2ePublicKey", phoneKey.publicKeyBase64()}}));
    auto answers = receive(*phone, 1);
    auto daemonKey = std::string(*WSPacket::decode(answers[0].data).value("e2ePublicKey"));
    ASSERT_TRUE(phoneKey.deriveSharedSecret(daemonKey));
    daemon().notePairingCreated("scanned-pairing-token", "SCAN-NEDC-ODE1");
    phone->send(testing::DaemonHarness::relayProof(phoneKey, daemonKey, asBytes("scanned-pairing-token"), phoneToken));
    receive(*phone, 3);  // the sealed verdict and greeting

    WSPacket ping(WSAction::ping);
    auto envelope = testing::DaemonHarness::seal(phoneKey, ping);
    phone->send(envelope);
    phone->send(envelope);
    WSPacket later(WSAction::ping);
    phone->send(testing::DaemonHarness::seal(phoneKey, later));

    // The copy is dropped: the next answer is the later ping's.
    auto replies = receive(*phone, 2);
    EXPECT_EQ(testing::DaemonHarness::open(phoneKey, WSPacket::decode(replies[0].data)).id(), ping.id());
    EXPECT_EQ(testing::DaemonHarness::open(phoneKey, WSPacket::decode(replies[1].data)).id(), later.id());
    EXPECT_TRUE(phone->staysQuiet());
    EXPECT_EQ(countLogged("e2eEncrypted: dropped replayed packet from relay"), 1u);
    EXPECT_EQ(countLogged("e2eEncrypted: failed to decrypt"), 0u);
}

// The account's own profile service, signed in through the real backend client.
class DaemonStartProfileTest : public DaemonStartTest {
protected:
    void makeDaemonWithProfile(const std::string& email, const std::string& displayName) {
        signInAs(email);
        backend.insertRow("profiles", boost::json::object{
                                          {"id", uuidLower(userId)}, {"email", email}, {"display_name", displayName}});
        endDaemon();
        h = std::make_unique<testing::DaemonHarness>([&](DaemonServices& services, testing::DaemonHarness& self) {
            services.backend = access;
            access->setBlockingExecutor(self.runtime.blockingExecutor());
            services.lanPort = 0;
            auto main = self.runtime.mainExecutor();
            http = std::make_unique<BeastHttpClient>(main);
            BackendClient::Config config;
            config.projectUrl = boost::urls::url(boost::urls::parse_uri(backend.baseUrl()).value());
            config.anonKey = backend.anonKey();
            client = std::make_unique<BackendClient>(config, keychain, *http, self.clock, main);
            profiles = std::make_shared<ProfileService>(main, *client, *http, self.clock);
            services.profileService = profiles;
        });
        h->run(client->signIn(email, "correct horse"));
    }

    // The client and its HTTP stack live on the harness's contexts: they go
    // after the daemon and before the contexts.
    void endDaemon() {
        if (h) {
            h->pump();
            h->daemon.reset();
        }
        profiles.reset();
        client.reset();
        http.reset();
        h.reset();
    }

    void TearDown() override {
        endDaemon();
        LifecycleTest::TearDown();
    }

    MemoryKeychain keychain;
    std::unique_ptr<BeastHttpClient> http;
    std::unique_ptr<BackendClient> client;
    std::shared_ptr<ProfileService> profiles;
};

TEST_F(DaemonStartProfileTest, TheProfileLineShowsTheDisplayNameElseTheEmail) {
    makeDaemonWithProfile("ada@standin.test", "Ada");
    h->run(daemon().start());
    EXPECT_TRUE(logged("Profile loaded: Ada"));

    makeDaemonWithProfile("grace@standin.test", "");
    h->run(daemon().start());
    EXPECT_TRUE(logged("Profile loaded: grace@standin.test"));
}

TEST_F(DaemonStartTest, StartWhileSignedOutRunsEveryStepWithoutTheRelay) {
    access->signOut();
    auto& h = makeDaemon(Relay::real);
    h.run(daemon().start());

    EXPECT_TRUE(daemon().state().isRunning());
    EXPECT_FALSE(daemon().state().machineId());
    EXPECT_FALSE(daemon().presence().ownerUserId());
    EXPECT_EQ(daemon().state().lastError(), "Register failed: Auth session missing.");
    EXPECT_TRUE(logged("registerMachine: FAILED — Auth session missing."));
    EXPECT_TRUE(logged("Profile loaded: none"));
    EXPECT_TRUE(logged("Detected agents: []"));
    EXPECT_TRUE(logged("Permission monitor started"));
    // The relay part says nothing and opens nothing.
    EXPECT_EQ(countLogged("connectRelay"), 0u);
    EXPECT_EQ(countLogged("Connected to relay"), 0u);
    EXPECT_TRUE(relay->logins().empty());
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
    EXPECT_TRUE(daemon().state().isRunning());

    auto requestsBefore = backend.requests().size();
    auto logBefore = daemon().state().debugLog();
    h.run(daemon().start());
    EXPECT_EQ(backend.requests().size(), requestsBefore);
    EXPECT_EQ(daemon().state().debugLog(), logBefore);
    EXPECT_EQ(h.doubles.permissions->starts, 1);
}

TEST_F(DaemonStartTest, StopTearsDownAtOnceThenMarksTheMachineOffline) {
    auto& h = makeDaemon(Relay::real);
    h.run(daemon().start());
    h.runUntil([&] { return logged("Relay connected"); });

    daemon().stop();
    EXPECT_FALSE(daemon().state().isRunning());
    EXPECT_TRUE(logged("Sleep prevention disabled"));
    EXPECT_TRUE(h.doubles.power->held().empty());
    EXPECT_EQ(daemon().presence().displaySleepAssertionID(), 0u);
    EXPECT_EQ(daemon().presence().systemSleepAssertionID(), 0u);
    EXPECT_EQ(h.doubles.sleepWake->observerCount(SleepWakeEvent::willSleep), 0u);
    EXPECT_EQ(h.doubles.sleepWake->observerCount(SleepWakeEvent::didWake), 0u);
    EXPECT_FALSE(daemon().presence().heartbeatTimer());
    EXPECT_FALSE(daemon().presence().tokenRefreshTimer());
    EXPECT_FALSE(daemon().presence().tokenRetryTask());
    EXPECT_EQ(h.doubles.dialogs->stops, 1);
    EXPECT_EQ(h.doubles.permissions->cancels, 1);

    auto id = *daemon().state().machineId();
    h.runUntil([&] { return rowWithId(id).at("status") == "offline" && relay->onlineMachines().empty(); });
    // Said as it is: the link went down on purpose and nothing reconnects.
    h.runUntil([&] { return logged("Relay disconnected"); });
    EXPECT_EQ(countLogged("Relay disconnected"), 1u);
    auto calls = h.doubles.log->names();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "shutdownAll"), 1);
    // Nothing is left to fire: no beat, no refresh, no reconnect, no ping.
    h.runUntil([&] { return h.clock.pendingTimers() == 0; });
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

    EXPECT_FALSE(daemon().state().isRunning());
    EXPECT_FALSE(daemon().isStarting());
    EXPECT_FALSE(daemon().presence().heartbeatTimer());
    EXPECT_FALSE(daemon().presence().tokenRefreshTimer());
    EXPECT_TRUE(h.doubles.power->held().empty());
    EXPECT_EQ(h.doubles.sleepWake->observerCount(SleepWakeEvent::didWake), 0u);
    EXPECT_EQ(h.doubles.permissions->starts, 0);
    EXPECT_EQ(countLogged("Permission monitor started"), 0u);
    // The row the start made after the stop ends offline, and no relay link
    // stays open.
    ASSERT_TRUE(daemon().state().machineId());
    auto id = *daemon().state().machineId();
    h.runUntil([&] { return rowWithId(id).at("status") == "offline"; });
    EXPECT_TRUE(relay->logins().empty());

    // A later start brings the daemon up again on the same row.
    h.run(daemon().start());
    EXPECT_TRUE(daemon().state().isRunning());
    EXPECT_EQ(daemon().state().machineId(), id);
    EXPECT_EQ(str(rowWithId(id).at("status")), "online");
}

TEST_F(DaemonStartTest, TheQuitTimeRequestMarksTheRowOfflineWithinThreeSeconds) {
    auto& h = makeDaemon();
    h.run(daemon().presence().registerMachine());
    ASSERT_TRUE(daemon().state().machineId());
    auto id = *daemon().state().machineId();

    // Neither a machine id nor a token alone sends anything.
    daemon().markOfflineOnQuit();
    EXPECT_TRUE(access->quitTimeouts().empty());

    daemon().presence().setCachedAuthToken(issued.accessToken);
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

    daemon().state().setMachineId(std::nullopt);
    daemon().markOfflineOnQuit();
    EXPECT_EQ(access->quitTimeouts().size(), 1u);
}

}  // namespace
}  // namespace bexil
