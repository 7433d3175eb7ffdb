#include "daemon/terminal/TerminalFamily.hpp"

#include <gtest/gtest.h>

#include "support/DaemonHarness.hpp"
#include "support/TerminalDoubles.hpp"

namespace bexil {
namespace {

using testing::DaemonHarness;

const std::string kRelay = "relay";
const std::string kLanA = "11111111-1111-1111-1111-111111111111";

TEST(TerminalFamilyTest, DevServerRequestsExpandTheHomeFolderAndRefuseAMissingCommand) {
    terminal::TerminalFamily* family = nullptr;
    DaemonHarness h([&](DaemonServices& s, DaemonHarness& self) {
        auto log = self.doubles.log;
        testing::replaceFamily(s, "terminal", [&family, log, sudo = s.sudoPasswordManager](DaemonContext& context) {
            auto made = std::make_unique<terminal::TerminalFamily>(
                context, std::make_shared<testing::RecordingTerminalSessionManager>(log), sudo,
                [log](terminal::PortMonitorService::Callbacks) {
                    return std::make_shared<testing::RecordingPortMonitor>(log);
                });
            family = made.get();
            return made;
        });
    });
    ASSERT_TRUE(family);
    family->createPortMonitor();
    auto phone = h.establishRelaySession();

    WSPacket empty(WSAction::devServerStart, WSPacket::Payload{{"path", "~/app"}, {"command", ""}});
    h.deliver(DaemonHarness::seal(*phone, empty), kRelay);
    auto replies = h.openedRelayPackets(*phone);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].action(), WSAction::error);
    EXPECT_EQ(replies[0].id(), empty.id());
    EXPECT_EQ(replies[0].payload(), (WSPacket::Payload{{"message", "Missing path or command for dev server"}}));

    WSPacket start(WSAction::devServerStart,
                   WSPacket::Payload{{"path", "~/app"}, {"command", "npm run dev"}, {"streamUrl", "http://x"}});
    WSPacket status(WSAction::devServerStatus, WSPacket::Payload{{"path", "/srv/app"}});
    WSPacket stop(WSAction::devServerStop, WSPacket::Payload{{"path", "~"}});
    WSPacket ports(WSAction::proxyDetectPorts, WSPacket::Payload{{"path", "~/app"}});
    WSPacket noPath(WSAction::devServerStop);
    WSPacket interrupt(WSAction::terminalInterrupt, WSPacket::Payload{{"sessionId", "s1"}});
    for (const auto& p : {start, status, stop, ports, noPath, interrupt}) h.deliver(p, kLanA);

    auto calls = h.doubles.log->calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].name, "devServerStart");
    EXPECT_EQ(calls[0].clientId, kLanA);
    EXPECT_EQ(calls[0].arguments,
              (std::vector<std::string>{start.id(), "/home/tester/app", "npm run dev", "http://x"}));
    EXPECT_EQ(calls[1].arguments, (std::vector<std::string>{status.id(), "/srv/app", "<none>"}));
    EXPECT_EQ(calls[2].arguments, (std::vector<std::string>{stop.id(), "/home/tester"}));
    EXPECT_EQ(calls[3].name, "detectPorts");
    EXPECT_EQ(calls[3].arguments, (std::vector<std::string>{ports.id(), "/home/tester/app"}));
    EXPECT_EQ(calls[4].name, "interruptShellSession");
    EXPECT_EQ(calls[4].arguments, std::vector<std::string>{"s1"});
}

TEST(TerminalFamilyTest, DevServerPayloadEdgeCases) {
    terminal::TerminalFamily* family = nullptr;
    DaemonHarness h([&](DaemonServices& s, DaemonHarness& self) {
        auto log = self.doubles.log;
        testing::replaceFamily(s, "terminal", [&family, log, sudo = s.sudoPasswordManager](DaemonContext& context) {
            auto made = std::make_unique<terminal::TerminalFamily>(
                context, nullptr, sudo, [log](terminal::PortMonitorService::Callbacks) {
                    return std::make_shared<testing::RecordingPortMonitor>(log);
                });
            family = made.get();
            return made;
        });
    });
    ASSERT_TRUE(family);
    family->createPortMonitor();
    auto phone = h.establishRelaySession();

    // An empty path is still a path, and "~user" is not the home folder.
    WSPacket emptyPath(
        WSAction::devServerStart,
        WSPacket::Payload{{"path", ""}, {"command", "npm start"}, {"streamUrl", "http://localhost:3000"}});
    WSPacket otherUser(WSAction::devServerStatus, WSPacket::Payload{{"path", "~other/x"}, {"streamUrl", "u"}});
    h.deliver(emptyPath, kLanA);
    h.deliver(otherUser, kLanA);
    auto calls = h.doubles.log->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{emptyPath.id(), "", "npm start", "http://localhost:3000"}));
    EXPECT_EQ(calls[1].arguments, (std::vector<std::string>{otherUser.id(), "~other/x", "u"}));

    // A start without a path or a command is refused; the others without a
    // path are dropped.
    h.doubles.log->clear();
    std::vector<std::string> refusedIds;
    for (auto payload : std::vector<std::optional<WSPacket::Payload>>{
             std::nullopt, WSPacket::Payload{{"path", "/w"}}, WSPacket::Payload{{"path", "/w"}, {"command", ""}},
             WSPacket::Payload{{"command", "npm"}}}) {
        WSPacket start(WSAction::devServerStart, payload);
        refusedIds.push_back(start.id());
        h.deliver(DaemonHarness::seal(*phone, start), kRelay);
    }
    for (auto action : {WSAction::devServerStop, WSAction::devServerStatus, WSAction::proxyDetectPorts})
        h.deliver(DaemonHarness::seal(*phone, WSPacket(action)), kRelay);
    EXPECT_TRUE(h.doubles.log->calls().empty());
    auto replies = h.openedRelayPackets(*phone);
    ASSERT_EQ(replies.size(), 4u);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].action(), WSAction::error);
        EXPECT_EQ(replies[i].id(), refusedIds[i]);
        EXPECT_EQ(replies[i].value("message"), "Missing path or command for dev server");
    }
}

TEST(TerminalFamilyTest, DevServerCallbacksReachTheDaemonAndTheSudoBroker) {
    terminal::PortMonitorService::Callbacks callbacks;
    terminal::TerminalFamily* family = nullptr;
    DaemonHarness h([&](DaemonServices& s, DaemonHarness& self) {
        auto log = self.doubles.log;
        testing::replaceFamily(s, "terminal", [&, log, sudo = s.sudoPasswordManager](DaemonContext& context) {
            auto made = std::make_unique<terminal::TerminalFamily>(
                context, nullptr, sudo, [&callbacks, log](terminal::PortMonitorService::Callbacks given) {
                    callbacks = std::move(given);
                    return std::make_shared<testing::RecordingPortMonitor>(log);
                });
            family = made.get();
            return made;
        });
    });
    ASSERT_TRUE(family);
    family->createPortMonitor();
    auto phone = h.establishRelaySession();

    h.run(callbacks.sendPacket(WSPacket(WSAction::devServerStart, WSPacket::Payload{{"status", "ready"}}), "relay"));
    EXPECT_EQ(h.openedRelayPackets(*phone).size(), 1u);
    callbacks.logMessage("devServerStart: ready on 5173");
    h.pump();
    EXPECT_NE(h.daemon->state().debugLog().find("] devServerStart: ready on 5173\n"), std::string::npos);
    h.run(callbacks.detectSudoPrompt("Password:", "session-1"));
    auto prepared = h.run(callbacks.rewriteSudoCommand("sudo make install", "/w"));
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->command, "sudo make install");
    EXPECT_EQ(h.doubles.log->names(), (std::vector<std::string>{"handleTerminalOutput", "prepareCommand"}));
}

}  // namespace
}  // namespace bexil
