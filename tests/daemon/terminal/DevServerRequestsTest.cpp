#include "daemon/terminal/DevServerRequests.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/RunAwaitable.hpp"

namespace bexil::terminal {
namespace {

namespace asio = boost::asio;
using bexil::testing::runAwaitable;

// Writes down what reaches the port monitor.
class RecordingMonitor final : public PortMonitorService {
public:
    std::vector<std::string> calls;
    Awaitable devServerStart(std::string c, std::string r, std::string p, std::string command,
                             std::optional<std::string> url) override {
        calls.push_back("start " + c + " " + r + " " + p + " " + command + " " + url.value_or("-"));
        co_return;
    }
    Awaitable devServerStop(std::string c, std::string r, std::string p) override {
        calls.push_back("stop " + c + " " + r + " " + p);
        co_return;
    }
    Awaitable devServerStatus(std::string c, std::string r, std::string p, std::optional<std::string> url) override {
        calls.push_back("status " + c + " " + r + " " + p + " " + url.value_or("-"));
        co_return;
    }
    Awaitable detectPorts(std::string c, std::string r, std::string p) override {
        calls.push_back("ports " + c + " " + r + " " + p);
        co_return;
    }
    Awaitable shutdownAll() override { co_return; }
};

TEST(DevServerRequestsTest, ChecksPayloadsExpandsHomeAndHandsOn) {
    asio::io_context io;
    RecordingMonitor monitor;
    std::vector<std::pair<std::string, WSPacket>> sent;
    auto send = [&](WSPacket packet, std::string client) -> asio::awaitable<void> {
        sent.emplace_back(client, std::move(packet));
        co_return;
    };
    auto dispatch = [&](WSAction action, std::optional<WSPacket::Payload> payload) {
        runAwaitable(io, dispatchDevServerRequest(monitor, "/home/me", "c", WSPacket(action, payload, "R"), send));
    };
    dispatch(WSAction::devServerStart, WSPacket::Payload{{"path", "~/app"}, {"command", "npm run dev"}});
    dispatch(WSAction::devServerStart,
             WSPacket::Payload{{"path", ""}, {"command", "npm start"}, {"streamUrl", "http://localhost:3000"}});
    dispatch(WSAction::devServerStop, WSPacket::Payload{{"path", "~"}});
    dispatch(WSAction::devServerStatus, WSPacket::Payload{{"path", "~other/x"}, {"streamUrl", "u"}});
    dispatch(WSAction::proxyDetectPorts, WSPacket::Payload{{"path", "/w"}});
    EXPECT_EQ(monitor.calls, (std::vector<std::string>{"start c R /home/me/app npm run dev -",
                                                       "start c R  npm start http://localhost:3000",
                                                       "stop c R /home/me", "status c R ~other/x u", "ports c R /w"}));
    EXPECT_TRUE(sent.empty());

    monitor.calls.clear();
    for (auto payload : std::vector<std::optional<WSPacket::Payload>>{
             std::nullopt, WSPacket::Payload{{"path", "/w"}}, WSPacket::Payload{{"path", "/w"}, {"command", ""}},
             WSPacket::Payload{{"command", "npm"}}})
        dispatch(WSAction::devServerStart, payload);
    ASSERT_EQ(sent.size(), 4u);
    for (auto& [client, packet] : sent) {
        EXPECT_EQ(client, "c");
        EXPECT_EQ(packet.action(), WSAction::error);
        EXPECT_EQ(packet.id(), "R");
        EXPECT_EQ(packet.value("message"), "Missing path or command for dev server");
    }
    for (auto action : {WSAction::devServerStop, WSAction::devServerStatus, WSAction::proxyDetectPorts})
        dispatch(action, std::nullopt);
    EXPECT_TRUE(monitor.calls.empty());
    EXPECT_EQ(sent.size(), 4u);
}

}  // namespace
}  // namespace bexil::terminal
