#include "daemon/orchestration/McpRequests.hpp"

#include <fstream>

#include <boost/json.hpp>

#include "daemon/orchestration/AgentFamilyFixture.hpp"
#include "daemon/orchestration/LoopbackStatusServer.hpp"

namespace bexil::orchestration {
namespace {

namespace json = boost::json;

class McpRequestsTest : public testing::AgentFamilyFixture {
protected:
    void SetUp() override { makeDaemon(); }

    void write(const std::string& relative, const std::string& text) {
        auto path = home.path() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    std::optional<WSPacket> answerTo(const WSPacket& request) {
        for (auto& p : received())
            if (p.id() == request.id()) return p;
        return std::nullopt;
    }
    std::string health(const std::string& type, const std::string& command) {
        auto request = send(WSPacket(WSAction::mcpHealthCheck,
                                     WSPacket::Payload{{"name", "srv"}, {"type", type}, {"command", command}}));
        harness->runUntil([&] { return answerTo(request).has_value(); });
        auto answer = *answerTo(request);
        EXPECT_EQ(answer.action(), WSAction::mcpHealthResult);
        EXPECT_EQ(answer.value("success"), "true");
        return std::string(answer.value("status").value_or(""));
    }
};

TEST_F(McpRequestsTest, ListsTheConfiguredServersOfTheAgentsSettingsFiles) {
    write(".claude.json", R"({"mcpServers": {"fs": {"command": "npx", "args": ["-y", "pkg"]}},
                             "projects": {"/p": {"mcpServers": {"local": {"url": "http://localhost:3000"}}}}})");
    write(".cursor/mcp.json", R"({"mcpServers": {"fs": {"type": "sse", "url": "http://localhost:9"}}})");
    auto request = send(WSPacket(WSAction::mcpList, WSPacket::Payload{{"path", "/p"}}));
    harness->runUntil([&] { return answerTo(request).has_value(); });
    auto answer = *answerTo(request);
    EXPECT_EQ(answer.action(), WSAction::mcpListResult);
    EXPECT_EQ(answer.value("success"), "true");
    EXPECT_EQ(json::parse(*answer.value("mcps")), json::parse(R"([
        {"name":"fs","engine":"claude","scope":"global","type":"command","command":"npx -y pkg"},
        {"name":"local","engine":"claude","scope":"project","type":"http","command":"http://localhost:3000"},
        {"name":"fs","engine":"cursor","scope":"global","type":"sse","command":"http://localhost:9"}])"));
}

TEST_F(McpRequestsTest, HealthChecksStayOnTheMachine) {
    bexil::testing::StatusServer server;
    EXPECT_EQ(health("http", server.url("/404")), "healthy");
    EXPECT_EQ(health("http", server.url("/500")), "unreachable");
    // A redirect off the machine is not followed: its own status counts.
    EXPECT_EQ(health("http", server.url("/to-outside")), "healthy");
    EXPECT_EQ(server.paths(), (std::vector<std::string>{"/404", "/500", "/to-outside"}));
    EXPECT_EQ(health("http", "https://example.com/mcp"), "blocked");
    EXPECT_NE(
        harness->daemon->state().debugLog().find("mcpHealthCheck: blocked non-loopback URL 'https://example.com/mcp'"),
        std::string::npos);
    EXPECT_EQ(health("command", "/usr/bin/env"), "healthy");
    EXPECT_EQ(health("stdio", "no-such-program-here"), "not_found");

    auto untyped = send(WSPacket(WSAction::mcpHealthCheck, WSPacket::Payload{{"name", "srv"}}));
    harness->pump();
    EXPECT_FALSE(answerTo(untyped));
}

TEST_F(McpRequestsTest, SlashCommandsOfTheHomeAndTheRequestedFolderAreSent) {
    write(".claude/commands/review.md", "---\ndescription: Review the diff\n---\n");
    write("proj/.claude/skills/deploy/SKILL.md", "# Ship it\n");
    auto request =
        send(WSPacket(WSAction::slashCommandsRequest, WSPacket::Payload{{"path", (home.path() / "proj").string()}}));
    waitFor(WSAction::slashCommandsDetected);
    auto answer = received(WSAction::slashCommandsDetected).at(0);
    EXPECT_NE(answer.id(), request.id());
    EXPECT_EQ(json::parse(*answer.value("commands")), json::parse(R"([
        {"description":"Review the diff","name":"/review"},{"description":"Ship it","name":"/deploy"}])"));
    EXPECT_EQ(book->detectedSlashCommands.size(), 2u);
}

TEST_F(McpRequestsTest, SlashCommandRequestsScanTheRegisteredFoldersAndTheRequestedOne) {
    write("ws/.claude/commands/review.md", "---\ndescription: Review the diff\n---\n");
    write("other/.claude/commands/ship.md", "---\ndescription: Ship it\n---\n");
    auto folder = std::filesystem::canonical(home.path() / "ws").string();
    harness->daemon->registerWorkspacePath(folder);

    send(WSPacket(WSAction::slashCommandsRequest, WSPacket::Payload{{"path", folder}}));
    waitFor(WSAction::slashCommandsDetected);
    // The requested folder is found however the path is written.
    send(WSPacket(WSAction::slashCommandsRequest,
                  WSPacket::Payload{{"path", (home.path() / "other" / ".." / "other").string()}}));
    waitFor(WSAction::slashCommandsDetected, 2);

    auto answers = received(WSAction::slashCommandsDetected);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(json::parse(*answers[0].value("commands")), json::parse(R"([
        {"description":"Review the diff","name":"/review"}])"));
    EXPECT_EQ(json::parse(*answers[1].value("commands")), json::parse(R"([
        {"description":"Review the diff","name":"/review"},{"description":"Ship it","name":"/ship"}])"));
    EXPECT_EQ(book->detectedSlashCommands.size(), 2u);
}

TEST_F(McpRequestsTest, TheDaemonsStopStopsTheTranscriptWatcher) {
    EXPECT_EQ(watcher->stops, 0);
    harness->daemon->stop();
    harness->pump();
    EXPECT_EQ(watcher->stops, 1);
}

}  // namespace
}  // namespace bexil::orchestration
