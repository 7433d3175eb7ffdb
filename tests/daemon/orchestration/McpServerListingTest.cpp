#include "daemon/orchestration/McpServerListing.hpp"

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/TempFolder.hpp"

namespace bexil::orchestration {
namespace {

namespace fs = std::filesystem;
using mcpServers::Entry;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

Entry server(std::string name, std::string engine, std::string scope, std::string type, std::string command) {
    return {{"name", name}, {"engine", engine}, {"scope", scope}, {"type", type}, {"command", command}};
}

class McpServerListingTest : public ::testing::Test {
protected:
    testing::TempFolder temp;
    std::string home = (temp / "home").string();
};

TEST_F(McpServerListingTest, NothingConfiguredGivesAnEmptyList) {
    auto entries = mcpServers::scanMCPServers(home, std::string("/nowhere"));
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(mcpServers::mcpListPayload(entries), (WSPacket::Payload{{"mcps", "[]"}, {"success", "true"}}));
}

TEST_F(McpServerListingTest, ReadsTheSevenFilesInOrderWithClaudesProjectServers) {
    const std::string project = home + "/code/app";
    write(home + "/.claude.json", R"({"mcpServers": {"files": {"command": "npx", "args": ["-y", "@x/files"]}},
        "projects": {")" + project + R"(": {"mcpServers": {"files": {"url": "http://localhost:1"},
                                                           "db": {"type": "sse", "url": "http://localhost:2/sse"}}}}})");
    write(home + "/.gemini/settings.json", R"({"mcpServers": {"web": {"url": "http://127.0.0.1:9/mcp"}}})");
    write(home + "/.cursor/mcp.json", R"({"mcpServers": {"files": {"command": "node", "args": ["a", 3]}}})");
    write(home + "/.codeium/windsurf/mcp_config.json", R"({"mcpServers": {"odd": 5, "bare": {}}})");
    write(home + "/.config/amp/settings.json",
          R"({"mcpServers": {"amp1": {"command": "amp-mcp"}}, "amp.mcpServers": {"never": {"command": "x"}}})");
    write(home + "/.config/Code/User/globalStorage/vendorext.claude-dev/settings/cline_mcp_settings.json",
          R"({"mcpServers": {"both": {"command": "cmd", "url": "http://localhost:3"}}})");
    write(home + "/.config/Code/User/mcp.json",
          R"({"servers": {"gh": {"type": "http", "url": "https://example.com"}}, "mcpServers": {"never": {}}})");

    auto entries = mcpServers::scanMCPServers(home, std::string("~/code/app"));
    std::vector<Entry> expected{
        server("files", "claude", "global", "command", "npx -y @x/files"),
        server("db", "claude", "project", "sse", "http://localhost:2/sse"),
        server("web", "gemini", "global", "http", "http://127.0.0.1:9/mcp"),
        server("files", "cursor", "global", "command", "node"),
        server("odd", "windsurf", "global", "unknown", ""),
        server("bare", "windsurf", "global", "unknown", ""),
        server("amp1", "amp", "global", "command", "amp-mcp"),
        server("both", "cline", "global", "command", "http://localhost:3"),
        server("gh", "copilot", "global", "http", "https://example.com"),
    };
    EXPECT_EQ(entries, expected);
}

TEST_F(McpServerListingTest, ProjectServersNeedTheExactPathAndFallbackKeysApplyOnlyWithoutTheFirst) {
    fs::create_directories(home + "/real");
    fs::create_symlink(home + "/real", home + "/link");
    write(home + "/.claude.json", R"({"projects": {")" + home + R"(/real": {"mcpServers": {"p": {"command": "x"}}}}})");
    write(home + "/.config/amp/settings.json", R"({"mcpServers": 3, "amp.mcpServers": {"a": {"command": "y"}}})");
    write(home + "/.cursor/mcp.json", "{ // comments are not JSON\n \"mcpServers\": {\"c\": {}}}");
    // The macOS folder of VS Code is no place a Linux editor writes to.
    write(home + "/Library/Application Support/Code/User/mcp.json", R"({"servers": {"mac": {"command": "z"}}})");

    auto viaLink = mcpServers::scanMCPServers(home, home + "/link");
    EXPECT_EQ(viaLink, (std::vector<Entry>{server("a", "amp", "global", "command", "y")}));
    auto withoutPath = mcpServers::scanMCPServers(home, std::nullopt);
    EXPECT_EQ(withoutPath, viaLink);
    auto direct = mcpServers::scanMCPServers(home, home + "/real");
    EXPECT_EQ(direct.front(), server("p", "claude", "project", "command", "x"));
}

}  // namespace
}  // namespace bexil::orchestration
