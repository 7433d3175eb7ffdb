#include "daemon/orchestration/McpHealthCheck.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "platform/BeastHttpClient.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "support/EndlessHttpServer.hpp"
#include "support/Eventually.hpp"
#include "support/RunAwaitable.hpp"
#include "support/TempFolder.hpp"
#include "daemon/orchestration/LoopbackStatusServer.hpp"

namespace bexil::orchestration {
namespace {

using testing::StatusServer;
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class McpHealthCheckTest : public ::testing::Test {
protected:
    McpHealthCheckTest() : http(io.get_executor()) {
        environment = HostEnvironment::current();
        environment.homeDirectory = temp.path().string();
        environment.variables["PATH"] = (temp / "bin").string() + ":/usr/bin:/bin";
        fs::create_directories(temp / "bin");
    }

    McpHealthCheck makeCheck() {
        McpHealthCheck::Config config;
        config.programFolders = {(temp / "brew/").string()};
        return McpHealthCheck(
            http, launcher, environment, [this](const std::string& line) { logged.push_back(line); }, config);
    }

    std::optional<WSPacket::Payload> check(WSPacket::Payload request) {
        auto health = makeCheck();
        return testing::runAwaitable(io, health.check(std::move(request)));
    }
    std::string status(std::string type, std::optional<std::string> command) {
        WSPacket::Payload request{{"name", "srv"}, {"type", type}};
        if (command) request["command"] = *command;
        auto reply = check(request);
        return reply ? reply->at("status") : "no reply";
    }

    asio::io_context io;
    testing::TempFolder temp;
    BeastHttpClient http;
    PosixProcessLauncher launcher;
    HostEnvironment environment;
    std::vector<std::string> logged;
};

TEST_F(McpHealthCheckTest, ProbesLoopbackServersByStatus) {
    StatusServer server;
    struct Case {
        std::string path, expected;
    } cases[] = {{"/200", "healthy"},     {"/404", "healthy"},        {"/500", "unreachable"},
                 {"/503", "unreachable"}, {"/to-outside", "healthy"}, {"/to-inside", "unreachable"}};
    for (auto& c : cases) EXPECT_EQ(status("http", server.url(c.path)), c.expected) << c.path;
    // The redirect off the machine was not followed; the one onto it was.
    auto asked = server.paths();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/502"), 1);
    EXPECT_TRUE(logged.empty());

    std::uint16_t closedPort = 0;
    {
        asio::io_context scratch;
        tcp::acceptor probe(scratch, {asio::ip::address_v4::loopback(), 0});
        closedPort = probe.local_endpoint().port();
    }
    EXPECT_EQ(status("http", "http://localhost:" + std::to_string(closedPort) + "/"), "unreachable");
}

// A server streams its answer for as long as the client reads: the probe
// decides on the head, quickly, and closes the connection.
TEST_F(McpHealthCheckTest, DecidesOnTheHeadOfAnAnswerWhoseBodyIsHugeOrEndless) {
    using testing::EndlessHttpServer;
    EndlessHttpServer huge(EndlessHttpServer::Answer::hugeBody);
    EndlessHttpServer unending(EndlessHttpServer::Answer::unendingBody);
    EndlessHttpServer stream(EndlessHttpServer::Answer::eventStream);
    StatusServer statuses;
    std::uint16_t closedPort = 0;
    {
        asio::io_context scratch;
        tcp::acceptor probe(scratch, {asio::ip::address_v4::loopback(), 0});
        closedPort = probe.local_endpoint().port();
    }
    struct Case {
        std::string what, url, expected;
    } cases[] = {
        {"a small 200", statuses.url("/200"), "healthy"},
        {"a 200 with a terabyte of body", huge.url(), "healthy"},
        {"a 200 whose body ends never", unending.url(), "healthy"},
        {"an event stream without end", stream.url(), "healthy"},
        {"a 500", statuses.url("/500"), "unreachable"},
        {"a refused connection", "http://127.0.0.1:" + std::to_string(closedPort) + "/", "unreachable"},
    };
    // Within the probe's deadline, or it would be unreachable.
    for (auto& c : cases) EXPECT_EQ(status("http", c.url), c.expected) << c.what;

    for (auto* server : {&huge, &unending, &stream}) {
        EXPECT_EQ(server->accepted(), 1u);
        EXPECT_TRUE(testing::eventually([&] { return server->closedByClient() == 1; }, testing::scaled(10s)))
            << "the probe left its connection open";
    }
    // No more of the body came than the sockets' buffers take.
    for (auto* server : {&huge, &unending}) EXPECT_LT(server->bodyBytesSent(), 32ull << 20);
    EXPECT_TRUE(logged.empty());
}

TEST_F(McpHealthCheckTest, NeverContactsAHostOffTheMachine) {
    for (std::string url : {"https://example.com/mcp", "http://10.1.2.3:80/", "not a url", "http:///path"}) {
        logged.clear();
        EXPECT_EQ(status("http", url), "blocked") << url;
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0], "mcpHealthCheck: blocked non-loopback URL '" + url + "'");
    }
}

TEST_F(McpHealthCheckTest, UncheckedKindsAreHealthyAndIncompleteRequestsGetNoReply) {
    EXPECT_EQ(status("http", std::nullopt), "healthy");
    EXPECT_EQ(status("sse", std::string("https://example.com")), "healthy");
    EXPECT_EQ(check({{"name", "x"}}), std::nullopt);
    EXPECT_EQ(check({{"type", "http"}}), std::nullopt);
    EXPECT_EQ(check({{"name", "x"}, {"type", "other"}}),
              (WSPacket::Payload{{"name", "x"}, {"status", "healthy"}, {"success", "true"}}));
    EXPECT_TRUE(logged.empty());
}

TEST_F(McpHealthCheckTest, LooksCommandProgramsUpOnThePathTheFoldersAndByName) {
    auto tool = temp / "bin/my-mcp-tool";
    std::ofstream(tool) << "#!/bin/sh\n";
    fs::permissions(tool, fs::perms::owner_all);
    fs::create_directories(temp / "brew");
    std::ofstream(temp / "brew/brewed-tool") << "";
    auto elsewhere = temp / "opt/full-path-tool";
    fs::create_directories(elsewhere.parent_path());
    std::ofstream(elsewhere) << "";

    struct Case {
        std::string type, command, expected;
    } cases[] = {
        {"stdio", "my-mcp-tool", "healthy"},         // on the search path
        {"command", elsewhere.string(), "healthy"},  // a full path that exists
        {"command", "brewed-tool", "healthy"},       // in a program folder
        {"stdio", "/nowhere/npx", "healthy"},        // known by name
        {"command", "docker", "healthy"},
        {"command", "no-such-program-here", "not_found"},
        {"command", "run --dir /tmp/x/my-mcp-tool", "healthy"},  // the text after the last "/"
        {"command", "run /tmp/x/missing-one", "not_found"},
    };
    for (auto& c : cases) EXPECT_EQ(status(c.type, c.command), c.expected) << c.command;
}

}  // namespace
}  // namespace bexil::orchestration
