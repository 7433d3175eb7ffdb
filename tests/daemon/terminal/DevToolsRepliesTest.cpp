#include "daemon/terminal/DevToolsReplies.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace bexil::terminal {
namespace {

WSPacket request(WSAction action, WSPacket::Payload payload = {}) { return WSPacket(action, payload, "REQ"); }

boost::json::array listOf(const WSPacket& reply, const char* key) {
    return boost::json::parse(std::string(*reply.value(key))).as_array();
}

TEST(DevToolsRepliesTest, SystemResourcesReportCpuSincePreviousReadingAndDiskUse) {
    std::optional<CpuTicks> previous;
    SystemReadings readings{CpuTicks{100, 50, 800, 50}, 28'672'000, 1'000'000, DiskSpace{500, 200}};
    auto first = systemResourcesReply(request(WSAction::systemResources), readings, previous);
    EXPECT_EQ(first.id(), "REQ");
    EXPECT_EQ(first.action(), WSAction::systemResourcesResult);
    EXPECT_EQ(first.payload(), (WSPacket::Payload{{"cpu_percent", "0"},
                                                  {"memory_used_bytes", "28672000"},
                                                  {"memory_total_bytes", "1000000"},
                                                  {"disk_total_bytes", "500"},
                                                  {"disk_used_bytes", "300"}}));
    readings.cpu = CpuTicks{130, 70, 850, 50};
    EXPECT_EQ(systemResourcesReply(request(WSAction::systemResources), readings, previous).value("cpu_percent"),
              "50.0");
    EXPECT_EQ(systemResourcesReply(request(WSAction::systemResources), readings, previous).value("cpu_percent"), "0.0");

    // Failed readings give "0" and keep the previous ticks.
    SystemReadings failed{std::nullopt, std::nullopt, 7, DiskSpace{100, 400}};
    auto reply = systemResourcesReply(request(WSAction::systemResources), failed, previous);
    EXPECT_EQ(reply.value("cpu_percent"), "0");
    EXPECT_EQ(reply.value("memory_used_bytes"), "0");
    EXPECT_EQ(reply.value("disk_used_bytes"), "0");
    ASSERT_TRUE(previous);
    EXPECT_EQ(previous->user, 130);
}

TEST(DevToolsRepliesTest, ProcessListParsesPsAux) {
    const std::string ps =
        "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n"
        "me   42  1.5  0.1 100 12288 ?  S  10:00 0:01 /usr/local/bin/node /Users/me/app/server.js\n"
        "me   43  0.0  0.0 100 abc   ?  S  10:00 0:00 node   --watch  index.js\n"
        "me   44  short line\n"
        "\n";
    auto reply = processListReply(request(WSAction::processList), ToolOutput{std::nullopt, ps}, std::nullopt);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->action(), WSAction::processListResult);
    auto list = listOf(*reply, "processes");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0],
              (boost::json::object{{"name", "server.js"}, {"pid", "42"}, {"cpu", "1.5"}, {"memory_mb", "12.0"}}));
    EXPECT_EQ(list[1].as_object().at("name"), "node   --watch  index.js");
    EXPECT_EQ(list[1].as_object().at("memory_mb"), "0.0");

    auto filtered =
        processListReply(request(WSAction::processList), ToolOutput{std::nullopt, ps}, std::set<std::string>{"43"});
    EXPECT_EQ(listOf(*filtered, "processes").size(), 1u);
    auto none = processListReply(request(WSAction::processList), ToolOutput{std::nullopt, ps}, std::set<std::string>{});
    EXPECT_EQ(none->value("processes"), "[]");
    EXPECT_EQ(processListReply(request(WSAction::processList), ToolOutput{}, std::nullopt)->value("processes"), "[]");

    EXPECT_EQ(processListReply(request(WSAction::processList), ToolOutput{"No such file", ""}, std::nullopt)->payload(),
              (WSPacket::Payload{{"error", "No such file"}}));
    EXPECT_EQ(processListReply(request(WSAction::processList), ToolOutput{std::nullopt, "H\n\xff\n"}, std::nullopt)
                  ->value("error"),
              "Failed to read process list");
}

TEST(DevToolsRepliesTest, PortsListKeepsListeningAndClosingSocketsOncePerPortAndPid) {
    const std::string lsof =
        "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n"
        "node 100 me 20u IPv6 0x1 0t0 TCP *:3000 (LISTEN)\n"
        "node 100 me 21u IPv4 0x2 0t0 TCP 127.0.0.1:3000 (LISTEN)\n"
        "node 100 me 22u IPv4 0x3 0t0 TCP 127.0.0.1:3000->127.0.0.1:50000 (ESTABLISHED)\n"
        "curl 200 me 5u IPv4 0x4 0t0 TCP 127.0.0.1:50001->127.0.0.1:8080 (CLOSE_WAIT)\n"
        "py 300 me 6u IPv6 0x5 0t0 TCP [::1]:8000\n"
        "short 1 2\n";
    auto reply = portsListReply(request(WSAction::portsList), ToolOutput{std::nullopt, lsof}, std::nullopt);
    ASSERT_TRUE(reply);
    auto list = listOf(*reply, "ports");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0],
              (boost::json::object{{"port", "3000"}, {"process_name", "node"}, {"pid", "100"}, {"state", "LISTEN"}}));
    EXPECT_EQ(list[1].as_object().at("port"), "8080");
    EXPECT_EQ(list[1].as_object().at("state"), "CLOSE_WAIT");
    EXPECT_EQ(list[2], (boost::json::object{{"port", "8000"}, {"process_name", "py"}, {"pid", "300"}}));

    auto mine =
        portsListReply(request(WSAction::portsList), ToolOutput{std::nullopt, lsof}, std::set<std::string>{"200"});
    EXPECT_EQ(listOf(*mine, "ports").size(), 1u);
    EXPECT_EQ(portsListReply(request(WSAction::portsList), ToolOutput{std::nullopt, "H\n\xc3\n"}, std::nullopt)
                  ->value("error"),
              "Failed to read ports");
}

TEST(DevToolsRepliesTest, KillTargetsRefuseProtectedAndMalformedPids) {
    struct Case {
        std::optional<std::string> pid;
        std::optional<std::int32_t> target;
        const char* error;
    };
    const Case cases[] = {
        {std::nullopt, {}, "Invalid or protected PID"}, {"", {}, "Invalid or protected PID"},
        {"0", {}, "Invalid or protected PID"},          {"1", {}, "Invalid or protected PID"},
        {"-1", {}, "Invalid or protected PID"},         {"abc", {}, "Invalid or protected PID"},
        {" 42", {}, "Invalid or protected PID"},        {"2147483648", {}, "Invalid or protected PID"},
        {"777", {}, "Cannot kill Bexil daemon"},        {"+42", 42, nullptr},
    };
    for (const auto& c : cases) {
        WSPacket::Payload payload;
        if (c.pid) payload["pid"] = *c.pid;
        auto target = processKillTarget(request(WSAction::processKill, payload), 777);
        if (c.target) {
            EXPECT_EQ(std::get<std::int32_t>(target), *c.target);
            continue;
        }
        const auto& reply = std::get<WSPacket>(target);
        EXPECT_EQ(reply.payload(), (WSPacket::Payload{{"success", "false"}, {"error", c.error}}))
            << c.pid.value_or("-");
    }
    auto sent = processKillReply(request(WSAction::processKill, {{"pid", "+42"}}), 0);
    EXPECT_EQ(sent.payload(), (WSPacket::Payload{{"success", "true"}, {"pid", "+42"}}));
    auto failed = processKillReply(request(WSAction::processKill, {{"pid", "99"}}), ESRCH);
    EXPECT_EQ(failed.value("success"), "false");
    EXPECT_EQ(failed.value("pid"), "99");
    EXPECT_EQ(failed.value("error"), "No such process");
}

TEST(DevToolsRepliesTest, WorkspacePidsAreThoseWorkingInTheFolderOrBelow) {
    EXPECT_EQ(normalisedWorkspacePath("~/app", "/home/me"), "/home/me/app/");
    EXPECT_EQ(normalisedWorkspacePath("", "/home/me"), "/");
    EXPECT_EQ(normalisedWorkspacePath("/w/app/", "/home/me"), "/w/app/");
    const std::string lsof = "n/w/app\np1\nfcwd\nn/w/app\np2\nn/w/app/src\np3\nn/w/app2\np4\nn/w\n";
    EXPECT_EQ(workspacePidsFromLsof(lsof, "/w/app/"), (std::set<std::string>{"1", "2"}));
    EXPECT_EQ(workspacePidsFromLsof(lsof, "/").size(), 4u);
    EXPECT_EQ(splitFields("  a  b c  d e", 3), (std::vector<std::string_view>{"a", "b", "c  d e"}));
}

}  // namespace
}  // namespace bexil::terminal
