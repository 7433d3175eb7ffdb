#include "daemon/agents/OpenClawService.hpp"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "platform/linux/PosixProcessLauncher.hpp"
#include "shared/util/Json.hpp"
#include "support/ManualClock.hpp"
#include "support/fake-agents/EventLoop.hpp"
#include "support/fake-agents/FakeAgentHome.hpp"
#include "support/Eventually.hpp"

namespace bexil::agents {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using testing::awaitOn;
using OpenClawError = OpenClawService::OpenClawError;

asio::awaitable<void> healthInto(OpenClawService& service, bool& out) { out = co_await service.checkHealth(); }

asio::awaitable<void> chatInto(OpenClawService& service, std::string message, Strings& chunks) {
    co_await service.streamChat(std::move(message), "main",
                                [&chunks](const std::string& chunk, SendReceipt) { chunks.push_back(chunk); });
}

std::uint16_t freeLoopbackPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

class OpenClawServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = freeLoopbackPort();
        program = home.path() / "bin/openclaw";
        fs::create_directories(program.parent_path());
        fs::copy_file(fs::path(BEXIL_SOURCE_DIR) / "tests/support/fake-agents/fake_openclaw.py", program);
        fs::permissions(program, fs::perms::owner_all);
        configure(json::parse("{}").as_object());
    }

    void TearDown() override {
        // The gateway outlives the service by design; the test ends it.
        for (auto& r : records("start")) {
            auto pid = static_cast<pid_t>(r.at("pid").to_number<std::int64_t>());
            std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
            std::stringstream text;
            text << cmdline.rdbuf();
            if (text.str().find(program.string()) != std::string::npos) ::kill(pid, SIGKILL);
        }
        clock.advance(std::chrono::minutes(5), &io);
    }

    void configure(boost::json::object config) {
        config["port"] = port;
        config["record"] = recordPath().string();
        std::ofstream(configPath()) << json::toText(config);
    }
    fs::path configPath() const { return home.path() / "openclaw.json"; }
    fs::path recordPath() const { return home.path() / "openclaw.record.jsonl"; }

    std::vector<boost::json::object> records(std::string_view event) const {
        std::vector<boost::json::object> out;
        std::ifstream in(recordPath());
        std::string line;
        while (std::getline(in, line)) {
            boost::system::error_code ec;
            auto v = boost::json::parse(line, ec);
            if (!ec && v.is_object() && v.as_object().at("event").as_string() == event) out.push_back(v.as_object());
        }
        return out;
    }

    OpenClawService makeService(std::vector<std::string> candidates = {}) {
        if (candidates.empty()) candidates = {program.string()};
        OpenClawService::Dependencies deps;
        deps.launcher = &launcher;
        deps.clock = &clock;
        deps.host = home.environment({{"FAKE_OPENCLAW_CONFIG", configPath().string()}});
        deps.gatewayPort = port;
        deps.candidates = std::move(candidates);
        return OpenClawService(io.get_executor(), std::move(deps));
    }

    // Starts the fake gateway directly, as a user would have.
    void runGateway() {
        ProcessCommand spec;
        spec.executable = program.string();
        spec.arguments = {"gateway", "start", "--host", "127.0.0.1"};
        spec.environment = home.environment({{"FAKE_OPENCLAW_CONFIG", configPath().string()}}).variables;
        spec.stdoutMode = spec.stderrMode = StdioMode::null;
        gateways.push_back(launcher.launch(spec, io.get_executor(), {}));
        ASSERT_TRUE(testing::runUntil(io, [&] { return !records("listening").empty(); }));
    }

    void configureChat(const Strings& body, int status = 200) {
        boost::json::array pieces;
        for (auto& b : body) pieces.emplace_back(b);
        configure({{"chat", {{"status", status}, {"body", std::move(pieces)}, {"pause", 0.01}}}});
    }

    testing::FakeAgentHome home;
    asio::io_context io;
    testing::ManualClock clock;
    PosixProcessLauncher launcher;
    std::uint16_t port = 0;
    fs::path program;
    std::vector<std::shared_ptr<ChildProcess>> gateways;
};

TEST_F(OpenClawServiceTest, InstalledMeansExecutableButThePathIsTheFirstThatExists) {
    auto plain = home.path() / "plain/openclaw";
    fs::create_directories(plain.parent_path());
    std::ofstream(plain) << "not a program";
    auto service = makeService({plain.string(), program.string()});
    EXPECT_TRUE(service.isInstalled());
    EXPECT_EQ(service.binaryPath(), plain.string());

    auto none = makeService({(home.path() / "nowhere/openclaw").string(), plain.string()});
    EXPECT_FALSE(none.isInstalled());
    auto missing = makeService({(home.path() / "nowhere/openclaw").string()});
    EXPECT_EQ(missing.binaryPath(), "openclaw");
    EXPECT_EQ(OpenClawService::defaultCandidates("/home/u"),
              (Strings{"/usr/local/bin/openclaw", "/opt/homebrew/bin/openclaw", "/home/u/.openclaw/bin/openclaw",
                       "/home/u/.local/bin/openclaw"}));
    EXPECT_EQ(makeService().gatewayPort(), port);
    OpenClawService::Dependencies defaults;
    EXPECT_EQ(defaults.gatewayPort, 18789);
}

TEST_F(OpenClawServiceTest, HealthIsExactlyStatus200) {
    auto service = makeService();
    bool healthy = true;
    awaitOn(io, healthInto(service, healthy));
    EXPECT_FALSE(healthy);  // nothing listens yet
    EXPECT_FALSE(service.isGatewayRunning());

    runGateway();
    awaitOn(io, healthInto(service, healthy));
    EXPECT_TRUE(healthy);
    EXPECT_TRUE(service.isGatewayRunning());
    auto request = records("request").back();
    EXPECT_EQ(request.at("method").as_string(), "GET");
    EXPECT_EQ(request.at("path").as_string(), "/health");
    EXPECT_EQ(request.at("headers").at("Host").as_string(), "localhost:" + std::to_string(port));

    configure({{"health", 204}});
    awaitOn(io, healthInto(service, healthy));
    EXPECT_FALSE(healthy);
}

TEST_F(OpenClawServiceTest, StartGatewayLaunchesItDetachedWaitsTwoSecondsAndChecksHealth) {
    auto service = makeService();
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, service.startGateway(), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    ASSERT_TRUE(testing::runUntil(io, [&] { return !records("listening").empty(); }));
    clock.advance(std::chrono::milliseconds(1999), &io);
    testing::runUntil(
        io, [] { return false; }, bexil::testing::scaled(std::chrono::milliseconds(50)));
    EXPECT_FALSE(done);
    EXPECT_TRUE(records("request").empty());
    clock.advance(std::chrono::milliseconds(1), &io);
    ASSERT_TRUE(testing::runUntil(io, [&] { return done; }));
    EXPECT_FALSE(error);
    EXPECT_TRUE(service.isGatewayRunning());

    auto start = records("start").front();
    EXPECT_EQ(json::toText(start.at("argv")),
              "[\"" + program.string() + "\",\"gateway\",\"start\",\"--host\",\"127.0.0.1\"]");
    EXPECT_EQ(start.at("stdout").as_string(), "/dev/null");
    EXPECT_EQ(start.at("stderr").as_string(), "/dev/null");
}

TEST_F(OpenClawServiceTest, StartGatewayFailsWhenTheGatewayStaysUnhealthyOrCannotLaunch) {
    configure({{"health", 503}});
    auto service = makeService();
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, service.startGateway(), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    ASSERT_TRUE(testing::runUntil(io, [&] { return !records("listening").empty(); }));
    clock.advance(std::chrono::seconds(2), &io);
    ASSERT_TRUE(testing::runUntil(io, [&] { return done; }));
    try {
        std::rethrow_exception(error);
    } catch (const OpenClawError& e) {
        EXPECT_EQ(e.kind(), OpenClawError::Kind::gatewayStartFailed);
        EXPECT_STREQ(e.what(), "Failed to start OpenClaw gateway");
    }

    auto missing = makeService({(home.path() / "nowhere/openclaw").string()});
    EXPECT_THROW(awaitOn(io, missing.startGateway()), LaunchError);
}

TEST_F(OpenClawServiceTest, StreamsDeltaContentUntilTheEndMarker) {
    configureChat({
        "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n",
        "\n: a comment\r\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\r",
        "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\r\n",
        "data:{\"choices\":[{\"delta\":{\"content\":\"no blank\"}}]}\n",
        "data: {not json}\n",
        "data: {\"choices\":[]}\n",
        "data: {\"choices\":[{\"index\":0}]}\n",
        "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n",
        "data: {\"choices\":[{\"message\":{\"content\":\"whole answer\"}}]}\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\" w\"}},{\"delta\":{\"content\":\"second choice\"}}]}\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"or\"",
        "}}]}\n",
        "data: [DONE] \n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"ld\"}}]}\n",
        "data: [DONE]\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"after the end\"}}]}\n",
    });
    runGateway();
    auto service = makeService();
    Strings chunks;
    awaitOn(io, chatInto(service, "Hi there", chunks));
    EXPECT_EQ(chunks, (Strings{"Hel", "lo", "", " w", "or", "ld"}));

    auto request = records("request").back();
    EXPECT_EQ(request.at("method").as_string(), "POST");
    EXPECT_EQ(request.at("path").as_string(), "/v1/chat/completions");
    EXPECT_EQ(request.at("headers").at("Content-Type").as_string(), "application/json");
    auto body = json::parse(request.at("body").as_string()).as_object();
    EXPECT_EQ(json::toText(body),
              R"({"model":"main","messages":[{"role":"user","content":"Hi there"}],"stream":true})");
}

TEST_F(OpenClawServiceTest, AStreamWithoutEndMarkerEndsNormally) {
    configureChat({"data: {\"choices\":[{\"delta\":{\"content\":\"partial\"}}]}\n",
                   "data: {\"choices\":[{\"delta\":{\"content\":\" last\"}}]}"});
    runGateway();
    auto service = makeService();
    Strings chunks;
    awaitOn(io, chatInto(service, "x", chunks));
    EXPECT_EQ(chunks, (Strings{"partial", " last"}));
}

TEST_F(OpenClawServiceTest, AnotherStatusThrowsRequestFailedWithoutReadingChunks) {
    configureChat({"data: {\"choices\":[{\"delta\":{\"content\":\"never\"}}]}\n"}, 500);
    runGateway();
    auto service = makeService();
    Strings chunks;
    try {
        awaitOn(io, chatInto(service, "x", chunks));
        ADD_FAILURE() << "no error";
    } catch (const OpenClawError& e) {
        EXPECT_EQ(e.kind(), OpenClawError::Kind::requestFailed);
        EXPECT_STREQ(e.what(), "OpenClaw request failed");
    }
    EXPECT_TRUE(chunks.empty());
}

TEST_F(OpenClawServiceTest, TransportFailuresAreThrown) {
    auto service = makeService();
    Strings chunks;
    EXPECT_THROW(awaitOn(io, chatInto(service, "x", chunks)), boost::system::system_error);  // refused

    configure({{"chat", {{"stall", true}}}});
    runGateway();
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, chatInto(service, "x", chunks), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    ASSERT_TRUE(testing::runUntil(io, [&] { return !records("request").empty(); }));
    testing::runUntil(
        io, [] { return false; }, bexil::testing::scaled(std::chrono::milliseconds(100)));
    EXPECT_FALSE(done);
    clock.advance(OpenClawService::kRequestTimeout, &io);
    ASSERT_TRUE(testing::runUntil(io, [&] { return done; }));
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::timed_out);
    }
}

}  // namespace
}  // namespace bexil::agents
