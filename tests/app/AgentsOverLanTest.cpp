#include <algorithm>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/Eventually.hpp"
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
        auto packet = testing::readAction(phone, action, bexil::testing::scaled(20s));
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
    auto reply = testing::request(*lan, create, bexil::testing::scaled(20s));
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
        *lan, WSPacket(WSAction::engineClose, WSPacket::Payload{{"sessionId", id}, {"engineType", "claude"}}),
        bexil::testing::scaled(20s));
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

// Each context of the store as "engine_type project_path: role:content | ...".
std::vector<std::string> storedConversations(const testing::HeadlessDaemon& daemon) {
    std::vector<std::string> out;
    for (auto& value : daemon.contexts()) {
        auto& context = value.as_object();
        auto text = [&](const char* key) {
            auto* v = context.if_contains(key);
            return v && v->is_string() ? std::string(v->get_string()) : std::string("-");
        };
        std::string line = text("engine_type") + " " + text("project_path") + ":";
        for (auto& m : context.at("messages").as_array())
            line += " " + std::string(m.at("role").as_string()) + ":" + std::string(m.at("content").as_string()) + " |";
        out.push_back(std::move(line));
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(AgentsOverLanTest, TheContextStoreHoldsEveryTurnOfAPhoneSessionAndOnlyTheOtherTranscripts) {
    testing::HeadlessDaemon daemon({BEXIL_PROGRAM, BEXIL_STANDIN_PROGRAM, {{"PATH", "/usr/bin:/bin"}}, {}});
    testing::FakeAgentHome fakes;
    const auto projects = (daemon.home() / ".claude/projects").string();
    auto line = [](const char* session, const char* cwd, const char* text) {
        return json::object{
            {"type", "user"}, {"sessionId", session}, {"cwd", cwd}, {"message", {{"role", "user"}, {"content", text}}}};
    };
    // The agent keeps its own transcript, as the real CLI does, while a
    // conversation in a terminal writes another.
    json::object scenario{
        {"steps",
         json::array{
             {{"expect", {{"type", "user"}}}},
             {{"emit", {{"type", "system"}, {"subtype", "init"}, {"session_id", "cli-managed"}}}},
             {{"append",
               {{"path", projects + "/-project/cli-managed.jsonl"},
                {"lines", json::array{line("cli-managed", "/project", "the managed session's own line")}}}}},
             {{"append",
               {{"path", projects + "/-elsewhere/cli-outside.jsonl"},
                {"lines", json::array{line("cli-outside", "/elsewhere", "a conversation in a terminal")}}}}},
             {{"emit",
               json::parse(R"({"type":"assistant","message":{"content":[{"type":"text","text":"first answer"}]}})")}},
             {{"emit", {{"type", "result"}, {"result", "first done"}}}},
             {{"expect", {{"type", "user"}}}},
             {{"emit",
               json::parse(R"({"type":"assistant","message":{"content":[{"type":"text","text":"second answer"}]}})")}},
             {{"emit", {{"type", "result"}, {"result", "second done"}}}},
             {{"waitEof", true}},
         }}};
    fakes.install((daemon.home() / ".local/bin/claude").string(), scenario);
    std::filesystem::create_directories(daemon.home() / "project");
    daemon.start();
    auto lan = daemon.lanPhone();

    auto reply = testing::request(
        *lan,
        WSPacket(WSAction::engineCreate,
                 WSPacket::Payload{{"path", "~/project"}, {"engineType", "claude"}, {"message", "first question"}}),
        bexil::testing::scaled(20s));
    ASSERT_TRUE(reply && reply->action() == WSAction::engineCreate) << daemon.logs();
    std::string id(*reply->value("sessionId"));
    ASSERT_TRUE(nextFor(*lan, WSAction::engineComplete, id)) << daemon.logs();
    lan->sendPacket(
        WSPacket(WSAction::engineMessage,
                 WSPacket::Payload{{"sessionId", id}, {"message", "second question"}, {"engineType", "claude"}}));
    auto second = nextFor(*lan, WSAction::engineComplete, id);
    ASSERT_TRUE(second) << daemon.logs();
    EXPECT_EQ(second->value("message"), "second done");

    const std::string project = "~/project";
    const std::vector<std::string> expected{
        "claude /elsewhere: user:a conversation in a terminal |",
        "claude " + project +
            ": user:first question | assistant:first answer | assistant:[completed] first done |"
            " user:second question | assistant:second answer | assistant:[completed] second done |",
    };
    // The watcher looks every five seconds; one more look lets a line of
    // the managed session show up if it were taken.
    EXPECT_TRUE(testing::eventually([&] { return storedConversations(daemon) == expected; },
                                    bexil::testing::scaled(30s), 500ms));
    std::this_thread::sleep_for(bexil::testing::scaled(6s));
    EXPECT_EQ(storedConversations(daemon), expected) << daemon.logs();
}

}  // namespace
}  // namespace bexil
