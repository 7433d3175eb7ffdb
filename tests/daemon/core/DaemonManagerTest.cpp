#include "daemon/core/DaemonManager.hpp"

#include <gtest/gtest.h>

#include "daemon/core/CoreTestUtil.hpp"
#include "shared/crypto/E2ECrypto.hpp"
#include "support/DaemonHarness.hpp"

namespace bexil {
namespace {

using testing::DaemonHarness;

TEST(DaemonManagerTest, AFreshDaemonHoldsItsInitialStateAndStartsNothing) {
    DaemonHarness h;
    auto& d = *h.daemon;
    EXPECT_FALSE(d.state().isRunning());
    EXPECT_FALSE(d.isStarting());
    EXPECT_EQ(d.state().debugLog(), "");
    EXPECT_EQ(d.router().lastActiveClientId(), "relay");
    EXPECT_EQ(d.connections().connectedClients(), 0);
    EXPECT_FALSE(d.state().machineId());
    EXPECT_FALSE(d.state().lastError());
    EXPECT_FALSE(d.presence().ownerUserId());
    EXPECT_FALSE(d.connections().wsServer());
    EXPECT_EQ(d.families().size(), 5u);
    EXPECT_FALSE(d.lastClientActivity());
    EXPECT_TRUE(d.detectedAgents().empty());
    EXPECT_TRUE(d.registeredWorkspacePaths().empty());

    // Both sessions have key pairs of their own and no derived key.
    EXPECT_EQ(d.channels().lanSession("any"), nullptr);
    EXPECT_FALSE(d.channels().relayE2E().isEstablished());
    EXPECT_FALSE(d.channels().relaySessionProven());
    EXPECT_EQ(d.channels().relayE2E().publicKeyBase64().size(), 88u);

    h.pump();
    EXPECT_EQ(h.clock.pendingTimers(), 0u);
    EXPECT_TRUE(h.doubles.relay->texts().empty());
    EXPECT_EQ(h.doubles.permissions->starts, 0);
    EXPECT_EQ(h.doubles.dialogs->starts, 0);
    EXPECT_TRUE(h.doubles.log->calls().empty());
}

TEST(DaemonManagerTest, ObserversHearOfEachPublishedChangeBeforeTheValueChanges) {
    DaemonHarness h;
    auto& d = *h.daemon;
    std::vector<std::pair<DaemonProperty, std::string>> seen;
    auto token = d.state().addObserver([&](DaemonProperty property) {
        std::string before;
        switch (property) {
        case DaemonProperty::isRunning: before = d.state().isRunning() ? "true" : "false"; break;
        case DaemonProperty::machineId:
            before = d.state().machineId() ? uuidUpper(*d.state().machineId()) : "nil";
            break;
        case DaemonProperty::lastError: before = d.state().lastError().value_or("nil"); break;
        case DaemonProperty::debugLog: before = std::to_string(d.state().debugLog().size()); break;
        case DaemonProperty::activeWorkspaces: before = d.state().activeWorkspaces() ? "set" : "nil"; break;
        }
        seen.emplace_back(property, before);
    });

    d.state().setRunning(true);
    d.state().setLastError("No local IP available to register");
    d.state().setMachineId(randomUuid());
    d.log("Relay connected");

    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], std::make_pair(DaemonProperty::isRunning, std::string("false")));
    EXPECT_EQ(seen[1], std::make_pair(DaemonProperty::lastError, std::string("nil")));
    EXPECT_EQ(seen[2], std::make_pair(DaemonProperty::machineId, std::string("nil")));
    EXPECT_EQ(seen[3], std::make_pair(DaemonProperty::debugLog, std::string("0")));
    EXPECT_TRUE(d.state().isRunning());
    EXPECT_EQ(d.state().lastError(), "No local IP available to register");

    d.state().removeObserver(token);
    d.state().setRunning(false);
    EXPECT_EQ(seen.size(), 4u);
}

TEST(DaemonManagerTest, LogAppendsTimestampedLinesAndPostLogReachesTheMainActor) {
    DaemonHarness h;
    h.daemon->log("Relay connected");
    std::thread other([&] { h.daemon->postLog("Profile loaded: none"); });
    other.join();
    EXPECT_EQ(h.daemon->state().debugLog().find("Profile loaded"), std::string::npos);
    h.pump();
    const auto& text = h.daemon->state().debugLog();
    auto first = text.find("] Relay connected\n");
    auto second = text.find("] Profile loaded: none\n");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_EQ(text.front(), '[');
}

TEST(DaemonManagerTest, SudoPromptsGoToTheClientThatIsLastActiveWhenTheySend) {
    DaemonHarness h;
    h.run(h.daemon->installSudoPrompts());
    ASSERT_TRUE(h.doubles.sudo->sendPacket);
    auto phone = h.establishRelaySession();
    WSPacket prompt(WSAction::sudoRequest, WSPacket::Payload{{"command", "apt update"}});
    h.run(h.doubles.sudo->sendPacket(prompt));
    auto sent = h.openedRelayPackets(*phone);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].encode(), prompt.encode());

    h.deliver(WSPacket(WSAction::pong), "11111111-1111-1111-1111-111111111111");
    h.doubles.relay->clear();
    h.run(h.doubles.sudo->sendPacket(prompt));
    EXPECT_TRUE(h.relayPackets().empty());
}

TEST(DaemonManagerTest, ADaemonWithoutARequiredServiceIsNotBuiltAndTheErrorNamesIt) {
    struct Case {
        const char* service;
        std::function<void(DaemonServices&)> remove;
    };
    const std::vector<Case> cases = {
        {"keychain", [](DaemonServices& s) { s.keychain.reset(); }},
        {"backend", [](DaemonServices& s) { s.backend.reset(); }},
        {"relayClient", [](DaemonServices& s) { s.relayClient.reset(); }},
        {"powerAssertions", [](DaemonServices& s) { s.powerAssertions.reset(); }},
        {"sleepWakeNotifier", [](DaemonServices& s) { s.sleepWakeNotifier.reset(); }},
        {"systemProbes", [](DaemonServices& s) { s.systemProbes.reset(); }},
        {"sudoPasswordManager", [](DaemonServices& s) { s.sudoPasswordManager.reset(); }},
        {"homeFolder", [](DaemonServices& s) { s.homeFolder.clear(); }},
        {"family terminal", [](DaemonServices& s) { testing::replaceFamily(s, "terminal", nullptr); }},
        {"family stream",
         [](DaemonServices& s) {
             testing::replaceFamily(s, "stream", [](DaemonContext&) { return std::unique_ptr<Family>(); });
         }},
    };
    testing::ManualClock clock;
    Runtime runtime(clock);
    for (const auto& c : cases) {
        testing::RecordingServices doubles;
        auto services = doubles.make();
        c.remove(services);
        try {
            DaemonManager::create(runtime, std::move(services));
            ADD_FAILURE() << c.service << ": built without it";
        } catch (const MissingDaemonServiceError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("DaemonManager needs ") + c.service);
        }
    }
}

}  // namespace
}  // namespace bexil
