/*
 * Calls the build-start and simulator-list handlers directly on the fixture, with no daemon, and
 * checks what they send and log. Each test makes handlers whose send and log callbacks append to
 * the fixture's lists, runs a handler's coroutine to its end, and then reads those lists. The
 * lists grow through a test, so most checks look at the last packet sent.
 */
#include "daemon/mobile/MobileBuildHandlers.hpp"

#include "MobileFixture.hpp"

namespace bexil::mobile::testing {
namespace {

namespace fs = std::filesystem;

class MobileBuildHandlersTest : public MobileFixture {
protected:
    MobileBuildHandlers handlers() {
        // The third callback drops the first character and puts the temporary home in front, so
        // "~/App" becomes home plus "/App". It suits only paths that begin with "~"; "/nowhere"
        // would lose its slash.
        return MobileBuildHandlers(tools(), {recorder(), logRecorder(), [this](std::string_view path) {
                                                 return home().string() + std::string(path.substr(1));
                                             }});
    }
    WSPacket request(WSAction action, std::optional<WSPacket::Payload> payload = std::nullopt) {
        // The fixed id lets a test see that a reply carries the id of its request.
        return WSPacket(action, std::move(payload), "REQ-7");
    }
};

TEST_F(MobileBuildHandlersTest, AnswersAMissingPathAndLogsNilForAbsentKeys) {
    auto h = handlers();
    run(h.handleBuildStart("c1",
                           request(WSAction::buildStart, WSPacket::Payload{{"runner", "expo"}, {"scheme", "S"}})));
    // A packet with no payload at all must be answered like one whose payload lacks the path.
    run(h.handleBuildStart("c1", request(WSAction::buildStart)));
    ASSERT_EQ(sent().size(), 2u);
    for (const auto& p : sent()) {
        EXPECT_EQ(p.action, "build:error");
        EXPECT_EQ(p.id, "REQ-7");
        EXPECT_EQ(p["message"], "Missing path");
    }
    EXPECT_TRUE(logged("[HotReload] handleBuildStart received: path=nil scheme=S runner=expo"));
    // No recorded xcrun call means that both requests were refused before a tool was started.
    EXPECT_TRUE(xcrunArgs().empty());
}

TEST_F(MobileBuildHandlersTest, PicksTheRunnerByItsExactNameWithDefaults) {
    fs::create_directories(home() / "App");
    auto h = handlers();
    // "Expo" with a capital E is the Xcode service, on the expanded folder.
    run(h.handleBuildStart("c1",
                           request(WSAction::buildStart, WSPacket::Payload{{"path", "~/App"}, {"runner", "Expo"}})));
    EXPECT_TRUE(logged("[HotReload] Build & Run: path=" + (home() / "App").string() + ", scheme=, sim="));
    // The scenario is still empty here, so the scheme listing yields nothing and the run ends with
    // this error.
    EXPECT_EQ(sent().back()["message"], "No Xcode schemes found in " + (home() / "App").string());

    run(h.handleBuildStart(
        "c1", request(WSAction::buildStart,
                      WSPacket::Payload{
                          {"path", "~/App"}, {"runner", "flutter"}, {"scheme", "X"}, {"simulatorUDID", "S1"}})));
    EXPECT_TRUE(logged("[FlutterRunner] Flutter run: path=" + (home() / "App").string() + ", sim=S1"));
    run(h.handleBuildStart("c1",
                           request(WSAction::buildStart, WSPacket::Payload{{"path", "/nowhere"}, {"runner", "expo"}})));
    // A path without "~" is reported as it was sent, not moved under the home folder.
    EXPECT_EQ(sent().back()["message"], "Workspace path does not exist: /nowhere");
}

TEST_F(MobileBuildHandlersTest, ListsSimulatorsAsACompactJsonArray) {
    auto h = handlers();
    run(h.handleSimulatorList("c2", request(WSAction::simulatorList)));
    // An empty scenario still gets a reply with an empty array, not an error.
    EXPECT_EQ(sent().back()["devices"], "[]");
    scenario({{"available", listing({{"iOS-18-0", {device("U1", "iPhone 16", "Booted")}}})}});
    run(h.handleSimulatorList("c2", request(WSAction::simulatorList)));
    auto reply = sent().back();
    EXPECT_EQ(reply.action, "simulator:list_result");
    EXPECT_EQ(reply.id, "REQ-7");
    EXPECT_EQ(reply.clientId, "c2");
    // The payload holds text, so the array arrives as a JSON string and has to be parsed again.
    auto devices = boost::json::parse(reply["devices"]).as_array();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(SimulatorDevice::fromJson(devices[0]), (SimulatorDevice{"U1", "iPhone 16", "iOS-18-0", "Booted", true}));
}

}  // namespace
}  // namespace bexil::mobile::testing
