#include "daemon/orchestration/GatewayRequests.hpp"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "daemon/agents/OpenClawService.hpp"
#include "daemon/orchestration/RecordingDaemonContext.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "support/ManualClock.hpp"
#include "support/fake-agents/EventLoop.hpp"
#include "support/fake-agents/FakeAgentHome.hpp"

namespace bexil::orchestration {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

std::uint16_t freeLoopbackPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

const std::string kRequester = "11111111-1111-1111-1111-111111111111";
const std::string kOther = "22222222-2222-2222-2222-222222222222";

class GatewayRequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        program = home.path() / "bin/openclaw";
        fs::create_directories(program.parent_path());
        fs::copy_file(fs::path(BEXIL_SOURCE_DIR) / "tests/support/fake-agents/fake_openclaw.py", program);
        fs::permissions(program, fs::perms::owner_all);
        configure(json::object{});
        context = std::make_shared<testing::RecordingDaemonContext>(io, clock);
    }
    void TearDown() override {
        // The gateway outlives its client by design; the test ends it.
        for (auto& r : records("start")) {
            auto pid = static_cast<pid_t>(r.at("pid").to_number<std::int64_t>());
            std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
            std::stringstream text;
            text << cmdline.rdbuf();
            if (text.str().find(program.string()) != std::string::npos) ::kill(pid, SIGKILL);
        }
    }

    void configure(json::object config) {
        config["port"] = port;
        config["record"] = (home.path() / "record.jsonl").string();
        std::ofstream(home.path() / "openclaw.json") << json::serialize(config);
    }
    std::vector<json::object> records(std::string_view event) const {
        std::vector<json::object> out;
        std::ifstream in(home.path() / "record.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            auto v = json::parse(line);
            if (v.at("event").as_string() == event) out.push_back(v.as_object());
        }
        return out;
    }

    GatewayRequests makeRequests(bool installed = true) {
        AgentExtraServices s;
        s.openClawStrand = asio::make_strand(io);
        agents::OpenClawService::Dependencies gateway;
        gateway.launcher = &launcher;
        gateway.clock = &clock;
        gateway.host = home.environment({{"FAKE_OPENCLAW_CONFIG", (home.path() / "openclaw.json").string()}});
        gateway.gatewayPort = port;
        gateway.candidates = {installed ? program.string() : (home.path() / "nowhere/openclaw").string()};
        s.openClaw = std::make_shared<agents::OpenClawService>(s.openClawStrand, std::move(gateway));
        return GatewayRequests(*context, std::move(s));
    }

    // Runs the request until it has answered `requester`.
    void deliver(GatewayRequests& requests, const WSPacket& packet, bool status = false) {
        bool done = false;
        auto work = status ? requests.handleOpenClawStatus(kRequester, packet)
                           : requests.handleOpenClawMessage(kRequester, packet);
        asio::co_spawn(io, std::move(work), [&](std::exception_ptr) { done = true; });
        ASSERT_TRUE(bexil::testing::runUntil(io, [&] {
            // The gateway's start waits two seconds of the daemon's clock.
            if (advances < 3 && !records("listening").empty()) {
                ++advances;
                clock.advance(1s, &io);
            }
            return done;
        }));
        io.restart();
        io.poll();
    }

    bexil::testing::FakeAgentHome home;
    asio::io_context io;
    bexil::testing::ManualClock clock;
    PosixProcessLauncher launcher;
    std::uint16_t port = freeLoopbackPort();
    int advances = 0;
    fs::path program;
    std::shared_ptr<testing::RecordingDaemonContext> context;
};

TEST_F(GatewayRequestsTest, ChunksGoToTheLastActiveClientBeforeTheAnswerGoesToTheRequester) {
    configure({{"chat",
                {{"status", 200},
                 {"pause", 0.01},
                 {"body",
                  {"data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n",
                   "data: {\"choices\":[{\"delta\":{\"content\":\"lo \"}}]}\n", "data: {not json}\n",
                   "data: {\"choices\":[{\"delta\":{\"content\":\"world\"}}]}\n", "data: [DONE]\n"}}}}});
    auto requests = makeRequests();
    context->lastActive = kOther;
    // The gateway is down: the request starts it first.
    WSPacket message(WSAction::openclawMessage, WSPacket::Payload{{"message", "Hi"}});
    deliver(requests, message);

    ASSERT_EQ(context->sent.size(), 4u);
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(context->sent[i].first, kOther);
        EXPECT_EQ(context->sent[i].second.action(), WSAction::openclawOutput);
        EXPECT_NE(context->sent[i].second.id(), message.id());
        chunks.emplace_back(*context->sent[i].second.value("output"));
    }
    EXPECT_EQ(chunks, (std::vector<std::string>{"Hel", "lo ", "world"}));
    EXPECT_EQ(context->sent[3].first, kRequester);
    EXPECT_EQ(context->sent[3].second.action(), WSAction::openclawComplete);
    EXPECT_EQ(context->sent[3].second.id(), message.id());
    EXPECT_EQ(context->sent[3].second.payload(), (WSPacket::Payload{{"message", "Hello world"}}));
    auto body = json::parse(records("request").back().at("body").as_string());
    EXPECT_EQ(body.at("model"), "openclaw:main");

    // A model of the phone's choosing goes as it is; a gateway error ends
    // the request with an error to the requester.
    configure({{"chat", {{"status", 500}, {"body", json::array{}}}}});
    context->sent.clear();
    WSPacket custom(WSAction::openclawMessage, WSPacket::Payload{{"message", "Hi"}, {"agentId", ""}});
    deliver(requests, custom);
    EXPECT_EQ(json::parse(records("request").back().at("body").as_string()).at("model"), "");
    ASSERT_EQ(context->sent.size(), 1u);
    EXPECT_EQ(context->sent[0].first, kRequester);
    EXPECT_EQ(context->sent[0].second.id(), custom.id());
    EXPECT_EQ(context->sent[0].second.payload(),
              (WSPacket::Payload{{"message", "OpenClaw error: OpenClaw request failed"}}));

    // Status: installed and running.
    context->sent.clear();
    WSPacket status(WSAction::openclawStatus);
    deliver(requests, status, true);
    ASSERT_EQ(context->sent.size(), 1u);
    EXPECT_EQ(context->sent[0].second.payload(),
              (WSPacket::Payload{{"installed", "true"}, {"running", "true"}, {"port", std::to_string(port)}}));
}

// An answer larger than a packet is kept only as far as the last word can
// carry it; the send cuts it to fit with its mark.
TEST_F(GatewayRequestsTest, OfAHugeAnswerNoMoreIsKeptThanOnePacketCarries) {
    const std::string delta = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(4000, 'x') + "\"}}]}\n";
    json::array body;
    for (int i = 0; i < 1000; ++i) body.emplace_back(delta);
    body.emplace_back("data: [DONE]\n");
    configure({{"chat", {{"status", 200}, {"body", std::move(body)}}}});
    auto requests = makeRequests();
    context->lastActive = kOther;
    WSPacket message(WSAction::openclawMessage, WSPacket::Payload{{"message", "Hi"}});
    deliver(requests, message);

    ASSERT_EQ(context->sent.size(), 1001u);
    const auto& last = context->sent.back().second;
    EXPECT_EQ(last.action(), WSAction::openclawComplete);
    auto kept = last.value("message").value_or("").size();
    EXPECT_GT(kept, static_cast<std::size_t>(WSPacket::kMaxBytes));
    EXPECT_LE(kept, static_cast<std::size_t>(WSPacket::kMaxBytes) + 4000);
}

TEST_F(GatewayRequestsTest, WithoutTheGatewayStatusSaysSoAndMessagesFail) {
    auto requests = makeRequests(false);
    WSPacket status(WSAction::openclawStatus);
    deliver(requests, status, true);
    ASSERT_EQ(context->sent.size(), 1u);
    EXPECT_EQ(context->sent[0].first, kRequester);
    EXPECT_EQ(context->sent[0].second.id(), status.id());
    EXPECT_EQ(context->sent[0].second.payload(),
              (WSPacket::Payload{{"installed", "false"}, {"running", "false"}, {"port", std::to_string(port)}}));

    context->sent.clear();
    WSPacket message(WSAction::openclawMessage, WSPacket::Payload{{"message", "Hi"}});
    deliver(requests, message);
    ASSERT_EQ(context->sent.size(), 1u);
    EXPECT_EQ(context->sent[0].second.action(), WSAction::error);
    EXPECT_EQ(context->sent[0].second.value("message")->rfind("OpenClaw gateway not running: ", 0), 0u);

    context->sent.clear();
    deliver(requests, WSPacket(WSAction::openclawMessage, WSPacket::Payload{{"agentId", "x"}}));
    deliver(requests, WSPacket(WSAction::openclawMessage));
    EXPECT_TRUE(context->sent.empty());
    EXPECT_TRUE(context->logged.empty());
}

}  // namespace
}  // namespace bexil::orchestration
