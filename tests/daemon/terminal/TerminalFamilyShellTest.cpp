#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "daemon/terminal/TerminalFamily.hpp"
#include "platform/BeastHttpClient.hpp"
#include "platform/services/PlatformServices.hpp"
#include "support/DaemonHarness.hpp"
#include "support/TempFolder.hpp"

namespace bexil {
namespace {

using testing::DaemonHarness;

const std::string kRelay = "relay";

// A daemon whose terminal family runs real shells and tools, answering a
// phone on the relay.
class TerminalFamilyShellTest : public ::testing::Test {
protected:
    TerminalFamilyShellTest()
        : harness([this](DaemonServices& s, DaemonHarness& self) {
              terminal::TerminalServices::Platform platform;
              platform.launcher = makeProcessLauncher();
              platform.processes = makeProcessControl();
              platform.host = makeHostStatistics();
              platform.privateInputs = makePrivateInputFactory();
              platform.http = std::make_shared<BeastHttpClient>(self.runtime.actorContext().get_executor());
              platform.clock = &self.clock;
              platform.executor = self.runtime.actorContext().get_executor();
              platform.environment = HostEnvironment::current();
              platform.environment.homeDirectory = home.path().string();
              platform.environment.variables["HOME"] = home.path().string();
              services = terminal::TerminalServices::create(std::move(platform));
              s.sudoPasswordManager = services->passwordManager();
              testing::replaceFamily(s, "terminal", [this](DaemonContext& context) {
                  return std::make_unique<terminal::TerminalFamily>(context, services);
              });
          }) {
        phone = harness.establishRelaySession();
        harness.run(harness.daemon->installSudoPrompts());
    }
    // The services go with the daemon, while the harness's executors live.
    ~TerminalFamilyShellTest() override { services.reset(); }

    void send(const WSPacket& packet) { harness.deliver(DaemonHarness::seal(*phone, packet), kRelay); }

    void collect() {
        auto packets = harness.openedRelayPackets(*phone);
        for (std::size_t i = seenFromRelay; i < packets.size(); ++i) seen.push_back(packets[i]);
        seenFromRelay = packets.size();
    }

    // Pumps until a packet with that action arrived; keeps every packet seen.
    WSPacket waitFor(WSAction action, const std::string& id = {}) {
        std::optional<WSPacket> found;
        harness.runUntil([&] {
            collect();
            for (auto& packet : seen)
                if (packet.action() == action && (id.empty() || packet.id() == id)) found = packet;
            return found.has_value();
        });
        return *found;
    }

    std::string waitForOutput(const std::string& sessionId, const std::function<bool(const std::string&)>& done) {
        harness.runUntil([&] {
            collect();
            return done(outputOf(sessionId));
        });
        return outputOf(sessionId);
    }

    std::string outputOf(const std::string& sessionId) {
        std::string text;
        for (auto& packet : seen)
            if (packet.action() == WSAction::terminalOutput && packet.value("sessionId") == sessionId)
                text += *packet.value("output");
        return text;
    }

    std::string create(std::optional<std::string> path = std::nullopt) {
        std::optional<WSPacket::Payload> payload;
        if (path) payload = WSPacket::Payload{{"path", *path}};
        WSPacket request(WSAction::terminalCreate, payload);
        send(request);
        auto reply = waitFor(WSAction::terminalCreate, request.id());
        return std::string(*reply.value("sessionId"));
    }

    testing::TempFolder home{"terminal-family"};
    std::shared_ptr<terminal::TerminalServices> services;
    DaemonHarness harness;
    std::unique_ptr<E2ECrypto> phone;
    std::vector<WSPacket> seen;
    std::size_t seenFromRelay = 0;
};

TEST_F(TerminalFamilyShellTest, RunsCommandsInTheStartFolderAndClosesTheShellWithItsChildren) {
    std::filesystem::create_directory(home.path() / "it's");
    auto id = create((home.path() / "it's").string());
    send(WSPacket(WSAction::terminalInput, WSPacket::Payload{{"sessionId", id}, {"input", "pwd; echo $((6*7))"}}));
    waitFor(WSAction::terminalPromptReady);
    EXPECT_EQ(outputOf(id), (home.path() / "it's").string() + "\n42\n");

    // A background child of the shell goes with it.
    send(WSPacket(WSAction::terminalInput, WSPacket::Payload{{"sessionId", id}, {"input", "sleep 30 & echo $!"}}));
    auto text =
        waitForOutput(id, [](const std::string& t) { return t.find('\n', t.find("42\n") + 3) != std::string::npos; });
    int child = std::stoi(text.substr(text.find("42\n") + 3));
    WSPacket close(WSAction::terminalClose, WSPacket::Payload{{"sessionId", id}});
    send(close);
    EXPECT_EQ(waitFor(WSAction::terminalClose, close.id()).value("sessionId"), id);
    // Gone, or a zombie waiting for its reaper.
    harness.runUntil([&] {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        return !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
    });
    EXPECT_EQ(harness.run(services->registry()->sessionCount()), 0u);

    // Closing an unknown id still answers.
    WSPacket again(WSAction::terminalClose, WSPacket::Payload{{"sessionId", id}});
    send(again);
    EXPECT_EQ(waitFor(WSAction::terminalClose, again.id()).value("sessionId"), id);
}

TEST_F(TerminalFamilyShellTest, ACommandThatNamesSudoRunsAsTypedWithoutAskingAhead) {
    if (::geteuid() != 0) GTEST_SKIP() << "root's sudo asks for no password";
    auto id = create();
    send(WSPacket(WSAction::terminalInput,
                  WSPacket::Payload{{"sessionId", id}, {"input", "echo \"use sudo carefully\"; sudo whoami"}}));
    auto output = waitForOutput(id, [](const std::string& text) { return text.find("root\n") != std::string::npos; });
    EXPECT_EQ(output, "use sudo carefully\nroot\n");
    for (const auto& packet : seen) EXPECT_NE(packet.action(), WSAction::sudoRequest);
    send(WSPacket(WSAction::terminalClose, WSPacket::Payload{{"sessionId", id}}));
    waitFor(WSAction::terminalClose);
}

TEST_F(TerminalFamilyShellTest, AShellThatExitsIsReportedAndForgotten) {
    auto id = create();
    send(WSPacket(WSAction::terminalInput, WSPacket::Payload{{"sessionId", id}, {"input", "exit 3"}}));
    auto closed = waitFor(WSAction::terminalClose);
    EXPECT_EQ(closed.value("sessionId"), id);
    harness.pump();
    EXPECT_EQ(harness.run(services->registry()->sessionCount()), 0u);
}

TEST_F(TerminalFamilyShellTest, RefusesWhatMayNotRunAndCompletesFileNames) {
    struct Case {
        WSPacket request;
        WSAction action;
        WSPacket::Payload payload;
    };
    std::ofstream(home.path() / "notes-2026.txt") << "x";
    std::filesystem::create_directory(home.path() / "notes-dir");
    std::vector<Case> cases{
        {WSPacket(WSAction::sudoRequest), WSAction::error, {{"message", "Missing command for sudo"}}},
        {WSPacket(WSAction::sudoRequest, WSPacket::Payload{{"command", "rm -rf /"}}),
         WSAction::error,
         {{"message", "Sudo failed: Command not allowed for remote sudo execution"}}},
        {WSPacket(WSAction::processKill, WSPacket::Payload{{"pid", "1"}}),
         WSAction::processKillResult,
         {{"success", "false"}, {"error", "Invalid or protected PID"}}},
        {WSPacket(WSAction::processKill, WSPacket::Payload{{"pid", std::to_string(::getpid())}}),
         WSAction::processKillResult,
         {{"success", "false"}, {"error", "Cannot kill Bexil daemon"}}},
        {WSPacket(WSAction::terminalComplete, WSPacket::Payload{{"partial", "x"}}),
         WSAction::terminalCompleteResult,
         {{"completions", "[]"}}},
        {WSPacket(WSAction::terminalComplete, WSPacket::Payload{{"partial", "notes-"}, {"path", home.path().string()}}),
         WSAction::terminalCompleteResult,
         {{"completions", R"([{"name":"notes-2026.txt","type":"file"},{"name":"notes-dir","type":"dir"}])"}}},
    };
    for (auto& c : cases) {
        send(c.request);
        auto reply = waitFor(c.action, c.request.id());
        EXPECT_EQ(reply.payload(), c.payload) << rawValue(c.request.action());
    }
    for (auto& packet : seen) EXPECT_NE(packet.action(), WSAction::sudoRequest);
}

}  // namespace
}  // namespace bexil
