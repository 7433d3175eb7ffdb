#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/HeadlessDaemon.hpp"
#include "support/fake-agents/FakeAgentHome.hpp"

namespace bexil {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::FakeAgent;

// The next packet of the action for the session, skipping every other one.
std::optional<WSPacket> nextFor(testing::TlsWsClient& phone, WSAction action, const std::string& sessionId) {
    for (int i = 0; i < 50; ++i) {
        auto packet = testing::readAction(phone, action, 20s);
        if (!packet) return std::nullopt;
        if (packet->value("sessionId") == sessionId) return packet;
    }
    return std::nullopt;
}

TEST(AgentsOverLanTest, APhoneCreatesASessionChatsApprovesAToolAndClosesIt) {
    testing::HeadlessDaemon daemon({BEXIL_PROGRAM, BEXIL_STANDIN_PROGRAM, {{"PATH", "/usr/bin:/bin"}}, {}});
    testing::FakeAgentHome fakes;
    auto claude = fakes.install((daemon.home() / ".local/bin/claude").string(), json::parse(R"({"steps":[
        {"expect":{"type":"user"}},
        {"emit":{"type":"assistant","message":{"content":[{"type":"text","text":"Let me look."}]}}},
        {"emit":{"type":"control_request","request_id":"R1",
                 "request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}}},
        {"expect":{"type":"control_response"}},
        {"emit":{"type":"result","result":"Listed the files"}},
        {"expect":{"type":"user"}},
        {"emit":{"type":"assistant","message":{"content":[{"type":"text","text":"You are welcome."}]}}},
        {"emit":{"type":"result","result":"Chatted"}},
        {"waitEof":true}]})"));
    std::filesystem::create_directories(daemon.home() / "project");
    daemon.start();
    auto lan = daemon.lanPhone();

    WSPacket create(
        WSAction::engineCreate,
        WSPacket::Payload{
            {"path", "~/project"}, {"engineType", "claude"}, {"permissionMode", "safe"}, {"message", "list my files"}});
    auto reply = testing::request(*lan, create, 20s);
    ASSERT_TRUE(reply) << daemon.logs();
    ASSERT_EQ(reply->action(), WSAction::engineCreate) << daemon.logs();
    EXPECT_EQ(reply->value("engineType"), "claude");
    std::string id(*reply->value("sessionId"));

    auto ask = nextFor(*lan, WSAction::engineAskUser, id);
    ASSERT_TRUE(ask) << daemon.logs();
    EXPECT_EQ(ask->value("isPermission"), "true");
    EXPECT_EQ(ask->value("permissionRequestId"), "R1");
    lan->sendPacket(
        WSPacket(WSAction::engineUserResponse,
                 WSPacket::Payload{
                     {"sessionId", id}, {"answer", "Allow"}, {"engineType", "claude"}, {"permissionRequestId", "R1"}}));
    auto done = nextFor(*lan, WSAction::engineComplete, id);
    ASSERT_TRUE(done) << daemon.logs();
    EXPECT_EQ(done->value("message"), "Listed the files");

    lan->sendPacket(WSPacket(WSAction::engineMessage,
                             WSPacket::Payload{{"sessionId", id}, {"message", "thanks"}, {"engineType", "claude"}}));
    auto output = nextFor(*lan, WSAction::engineOutput, id);
    ASSERT_TRUE(output) << daemon.logs();
    EXPECT_EQ(output->value("output"), "You are welcome.");
    auto chatted = nextFor(*lan, WSAction::engineComplete, id);
    ASSERT_TRUE(chatted) << daemon.logs();
    EXPECT_EQ(chatted->value("message"), "Chatted");

    auto closed = testing::request(
        *lan, WSPacket(WSAction::engineClose, WSPacket::Payload{{"sessionId", id}, {"engineType", "claude"}}), 20s);
    ASSERT_TRUE(closed) << daemon.logs();
    EXPECT_EQ(closed->payload(), (WSPacket::Payload{{"sessionId", id}}));
    EXPECT_TRUE(claude.waitForEvent("exit")) << daemon.logs();

    std::vector<std::string> behaviours;
    for (auto& line : claude.stdinLines()) {
        auto parsed = json::parse(line).as_object();
        if (parsed.at("type") == "control_response")
            behaviours.emplace_back(parsed.at("response").at("response").at("behavior").as_string());
    }
    EXPECT_EQ(behaviours, std::vector<std::string>{"allow"});
}

}  // namespace
}  // namespace bexil
