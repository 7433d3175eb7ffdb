// A phone on the LAN runs a Claude Code session through `bexil --headless`:
// a fake claude at ~/.local/bin/claude, the stand-in as the backend.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/HeadlessDaemon.hpp"
#include "support/fake-agents/FakeAgentHome.hpp"
#include "support/Eventually.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The events the fake recorded, by kind.
std::vector<json::object> fakeEvents(const fs::path& record, std::string_view kind) {
    // A record file that does not exist yet gives an empty list, since getline fails at once, so
    // this can be polled while the fake is still running. Each line is parsed as a JSON value of
    // its own and must carry a string "event"; anything else throws.
    std::vector<json::object> out;
    std::ifstream in(record);
    std::string line;
    while (std::getline(in, line)) {
        auto value = json::parse(line);
        if (value.at("event").as_string() == kind) out.push_back(value.as_object());
    }
    return out;
}

TEST(ClaudeOverLanTest, APhoneCreatesChatsApprovesAToolAndCloses) {
    // This PATH names system folders only, so the fake placed under the daemon's home cannot be
    // found through it. The script and its scenario are both written before start().
    testing::HeadlessDaemon daemon({BEXIL_PROGRAM, BEXIL_STANDIN_PROGRAM, {{"PATH", "/usr/bin:/bin"}}, {}});
    auto claude = daemon.home() / ".local/bin/claude";
    fs::create_directories(claude.parent_path());
    fs::copy_file(testing::FakeAgentHome::fakeScript(), claude);
    fs::permissions(claude, fs::perms::owner_all);
    // The unnamed stream closes at the end of the statement, so the whole scenario is on disk
    // before the daemon starts.
    std::ofstream(claude.string() + ".scenario.json") << R"({
      "steps": [
        {"expect": {"type": "user"}},
        {"emit": {"type": "assistant", "message": {"content": [{"type": "text", "text": "On it."}]}}},
        {"emit": {"type": "control_request", "request_id": "R1",
                  "request": {"subtype": "can_use_tool", "tool_name": "Bash", "input": {"command": "make test"}}}},
        {"expect": {"type": "control_response"}},
        {"emit": {"type": "result", "result": "Tests pass"}},
        {"waitSignal": "SIGTERM"}
      ]})";
    auto record = fs::path(claude.string() + ".record.jsonl");
    fs::create_directories(daemon.home() / "work");
    daemon.start();
    auto phone = daemon.lanPhone();

    auto created = testing::request(
        *phone, WSPacket(WSAction::claudeCreate,
                         WSPacket::Payload{{"path", (daemon.home() / "work").string()}, {"permissionMode", "safe"}}));
    ASSERT_TRUE(created) << daemon.logs();
    ASSERT_EQ(created->action(), WSAction::claudeCreate);
    std::string id(created->value("sessionId").value_or(""));
    ASSERT_FALSE(id.empty());

    phone->sendPacket(
        WSPacket(WSAction::claudeMessage, WSPacket::Payload{{"sessionId", id}, {"message", "run the tests"}}));
    // The reads below follow the scenario's order: the text, the tool request, then the result
    // once the answer is in.
    auto output = testing::readAction(*phone, WSAction::claudeOutput, bexil::testing::scaled(10s));
    ASSERT_TRUE(output) << daemon.logs();
    auto ask = testing::readAction(*phone, WSAction::claudeAskUser, bexil::testing::scaled(10s));
    ASSERT_TRUE(ask) << daemon.logs();
    EXPECT_EQ(ask->value("sessionId"), id);
    EXPECT_EQ(ask->value("permissionRequestId"), "R1");
    // The questions travel as JSON text inside a string value, hence the second parse. The
    // question joins the scenario's tool name and its command with a line break.
    EXPECT_EQ(json::parse(*ask->value("questions")).at(0).at("question"), "🔧 Bash\nmake test");

    // R1 goes back as it came, so that the answer can be matched to the tool request still open in
    // the session.
    phone->sendPacket(
        WSPacket(WSAction::claudeUserResponse,
                 WSPacket::Payload{{"sessionId", id}, {"answer", "Allow"}, {"permissionRequestId", "R1"}}));
    auto complete = testing::readAction(*phone, WSAction::claudeComplete, bexil::testing::scaled(10s));
    ASSERT_TRUE(complete) << daemon.logs();
    EXPECT_EQ(complete->payload(), (WSPacket::Payload{{"sessionId", id}, {"message", "Tests pass"}}));

    auto closed = testing::request(*phone, WSPacket(WSAction::claudeClose, WSPacket::Payload{{"sessionId", id}}));
    ASSERT_TRUE(closed) << daemon.logs();
    EXPECT_EQ(closed->payload(), (WSPacket::Payload{{"sessionId", id}}));
    // The close may be answered before the process has ended, so the record is polled for its
    // exit. A timeout shows up in the checks that follow.
    testing::eventually([&] { return !fakeEvents(record, "exit").empty(); }, bexil::testing::scaled(4s), 20ms);
    ASSERT_EQ(fakeEvents(record, "signal").size(), 1u);
    EXPECT_EQ(fakeEvents(record, "signal")[0].at("name"), "SIGTERM");
    EXPECT_EQ(fakeEvents(record, "exit").size(), 1u);
    // Index 0 is the user message and index 1 the permission answer. The recorded line is JSON
    // text inside JSON, so it is parsed again; "Allow" from the phone must have become "allow".
    auto answer = json::parse(fakeEvents(record, "stdin").at(1).at("line").as_string());
    EXPECT_EQ(answer.at("response").at("response").at("behavior"), "allow");
}

}  // namespace
}  // namespace bexil
