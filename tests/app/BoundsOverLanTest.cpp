// What one phone can hold up and hold of `bexil --headless`, a real process:
// a request that never ends holds up nothing else of its phone, on the LAN
// or through the relay; a flood behind such requests is refused, not kept;
// shells stop at their cap; one phone's flood of tree walks or manifest
// parses holds up no other phone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/core/MessageRateWindow.hpp"
#include "daemon/core/PacketRouter.hpp"
#include "shared/util/Base64.hpp"
#include "support/Eventually.hpp"
#include "support/HeadlessDaemon.hpp"
#include "support/ProcessTable.hpp"
#include "support/RunningProgram.hpp"
#include "support/SilentTcpListener.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HeadlessDaemon;
using testing::request;
using testing::scaled;

// The caps a heavy user never meets, as the errors name them.
constexpr std::size_t kShellCap = 64;
constexpr std::size_t kAgentSessionCap = 32;

// How long an unrelated request may take while another waits.
const std::chrono::milliseconds kAtHand = scaled(1s);

// A request to a port that takes the connection and never answers.
WSPacket stalledProxyRequest(const testing::SilentTcpListener& silent, std::string body = {}) {
    WSPacket::Payload payload{{"url", "http://127.0.0.1:" + std::to_string(silent.port()) + "/"},
                              {"method", body.empty() ? "GET" : "POST"},
                              {"requestId", "stalled"}};
    if (!body.empty()) payload["body"] = base64Encode(std::string_view(body));
    return WSPacket(WSAction::proxyRequest, std::move(payload));
}

class BoundsOverLanTest : public ::testing::Test {
protected:
    // How long `packet` took to be answered by the LAN phone's daemon;
    // nothing when it was not answered in `limit`.
    std::optional<std::chrono::milliseconds> answeredWithin(testing::TlsWsClient& phone, const WSPacket& packet,
                                                            std::chrono::milliseconds limit = 10s) {
        auto sent = std::chrono::steady_clock::now();
        if (!request(phone, packet, limit)) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    }
    std::optional<std::chrono::milliseconds> answeredWithin(HeadlessDaemon::RelayPhone& phone, const WSPacket& packet,
                                                            std::chrono::milliseconds limit = 10s) {
        auto sent = std::chrono::steady_clock::now();
        phone.send(packet);
        auto answer = phone.untilAnswer(packet.id(), limit);
        if (answer.empty() || answer.back().id() != packet.id()) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    }

    // Sends `count` packets made by `make` in waves of 100, each inside one
    // window of the LAN's per-second budget whatever the machine's load:
    // after a wave, a "ping" (which the budget never counts) is answered once
    // the daemon has read the whole wave, `settled(sent)` may wait for more,
    // and the next wave goes a window's length after that answer. `take`
    // sees every other packet that arrives; `afterWave` runs after each.
    void sendInWaves(testing::TlsWsClient& lan, std::size_t count, const std::function<WSPacket()>& make,
                     const std::function<void(const WSPacket&)>& take,
                     const std::function<bool(std::size_t sent)>& settled, const std::function<void()>& afterWave) {
        constexpr std::size_t kWave = 100;
        for (std::size_t sent = 0; sent < count;) {
            const auto wave = std::min(kWave, count - sent);
            for (std::size_t i = 0; i < wave; ++i) lan.sendPacket(make());
            sent += wave;
            WSPacket ping(WSAction::ping);
            lan.sendPacket(ping);
            std::optional<std::chrono::steady_clock::time_point> read;
            while (!read || !settled(sent)) {
                auto packet = lan.readPacket(scaled(10s));
                ASSERT_TRUE(packet) << sent << " sent\n" << daemon.logs();
                if (packet->action() == WSAction::pong && packet->id() == ping.id())
                    read = std::chrono::steady_clock::now();
                else
                    take(*packet);
            }
            afterWave();
            std::this_thread::sleep_until(*read + MessageRateWindow::kLength);
        }
    }

    // Counted once the first such line has reached the reader.
    std::size_t logLinesWith(const std::string& text) {
        daemon.program().waitForErrorText(text);
        auto logs = daemon.program().errorText();
        std::size_t count = 0;
        for (auto at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) ++count;
        return count;
    }

    // A small quarantine keeps freed memory from counting as the daemon's
    // own where the build checks addresses.
    HeadlessDaemon daemon{{BEXIL_PROGRAM, BEXIL_STANDIN_PROGRAM, {{"ASAN_OPTIONS", "quarantine_size_mb=16"}}, {}}};
};

TEST_F(BoundsOverLanTest, AStalledProxyRequestHoldsUpNothingElseOfItsPhoneOnTheLanOrThroughTheRelay) {
    testing::SilentTcpListener silent;
    daemon.start();
    auto lan = daemon.lanPhone();
    auto relay = daemon.relayPhone();

    for (bool viaRelay : {false, true}) {
        auto stalled = stalledProxyRequest(silent);
        viaRelay ? relay->send(stalled) : lan->sendPacket(stalled);
        std::size_t stalledSoFar = viaRelay ? 2 : 1;
        ASSERT_TRUE(testing::eventually([&] { return silent.accepted() == stalledSoFar; }, 10s));
        for (auto action : {WSAction::ultracontextStatus, WSAction::workspaceList}) {
            auto took = viaRelay ? answeredWithin(*relay, WSPacket(action)) : answeredWithin(*lan, WSPacket(action));
            ASSERT_TRUE(took) << rawValue(action) << "\n" << daemon.logs();
            EXPECT_LT(*took, kAtHand) << rawValue(action) << (viaRelay ? " through the relay" : " on the LAN");
        }
    }
}

TEST_F(BoundsOverLanTest, ACheckpointWhoseHookSleepsHoldsUpNothingElseOfItsPhoneOnTheLanOrThroughTheRelay) {
    auto repo = daemon.home() / "Projects" / "shop";
    fs::create_directories(repo);
    std::ofstream(daemon.home() / ".gitconfig")
        << "[user]\n\tname = Test User\n\temail = test@example.test\n[init]\n\tdefaultBranch = main\n";
    auto git = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"-C", repo.string()});
        auto result = testing::RunningProgram::run("/usr/bin/git", arguments, daemon.environment(), {}, 30s);
        ASSERT_TRUE(result.status && result.status->code == 0) << result.errorText;
    };
    std::ofstream(repo / "README.md") << "# shop\n";
    git({"init", "-q"});
    git({"add", "-A"});
    git({"commit", "-q", "-m", "initial commit"});
    // The hook says it has begun, then takes its time.
    auto began = daemon.root() / "hook-began";
    auto hook = repo / ".git" / "hooks" / "pre-commit";
    std::ofstream(hook) << "#!/bin/sh\necho >> '" << began.string() << "'\nsleep 5\n";
    fs::permissions(hook, fs::perms::owner_all);

    daemon.start();
    auto lan = daemon.lanPhone();
    auto relay = daemon.relayPhone();
    const WSPacket::Payload atShop{{"path", "~/Projects/shop"}};
    auto created = request(
        *lan, WSPacket(WSAction::workspaceCreate, WSPacket::Payload{{"name", "shop"}, {"path", "~/Projects/shop"}}),
        30s);
    ASSERT_TRUE(created && created->action() == WSAction::workspaceCreate) << daemon.logs();
    auto started = request(
        *lan,
        WSPacket(WSAction::workspaceStart, WSPacket::Payload{{"path", "~/Projects/shop"}, {"devCommand", "true"}}),
        30s);
    ASSERT_TRUE(started && started->value("status") == "running") << daemon.logs();

    auto hookRuns = [&] {
        std::ifstream file(began);
        std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n'));
    };

    int round = 0;
    for (bool viaRelay : {false, true}) {
        ++round;
        std::ofstream(repo / "notes.txt") << "round " << round << "\n";
        WSPacket checkpoint(WSAction::gitCheckpoint,
                            WSPacket::Payload{{"path", "~/Projects/shop"}, {"message", "notes"}});
        viaRelay ? relay->send(checkpoint) : lan->sendPacket(checkpoint);
        ASSERT_TRUE(testing::eventually([&] { return hookRuns() == static_cast<std::size_t>(round); }, 20s))
            << daemon.logs();
        for (auto action : {WSAction::fileTree, WSAction::workspaceList}) {
            WSPacket next(action, atShop);
            auto took = viaRelay ? answeredWithin(*relay, next) : answeredWithin(*lan, next);
            ASSERT_TRUE(took) << rawValue(action) << "\n" << daemon.logs();
            EXPECT_LT(*took, kAtHand) << rawValue(action) << (viaRelay ? " through the relay" : " on the LAN");
        }
        // The checkpoint itself is answered once its hook is done.
        std::optional<WSPacket> result;
        if (viaRelay) {
            auto answers = relay->untilAnswer(checkpoint.id(), 30s);
            if (!answers.empty()) result = answers.back();
        } else {
            result = testing::readAction(*lan, WSAction::gitCheckpointResult, 30s);
        }
        ASSERT_TRUE(result && result->id() == checkpoint.id()) << daemon.logs();
        EXPECT_EQ(result->value("success"), "true") << result->encode();
    }
}

// One phone's flood of slow requests takes one thread of the blocking pool
// at a time: another phone's same request is answered before most of the
// flood, and the flood is still answered whole. Told apart by the order of
// the answers, not by how long they take.
TEST_F(BoundsOverLanTest, AFloodOfTreeWalksOrAnalysesFromOnePhoneHoldsUpNoOtherPhone) {
    // 40,000 files in 200 folders: each walk takes long beside a packet's way.
    const auto big = daemon.home() / "big";
    for (int folder = 0; folder < 200; ++folder) {
        auto at = big / ("folder-with-a-long-name-" + std::to_string(folder));
        fs::create_directories(at);
        for (int file = 0; file < 200; ++file) std::ofstream(at / ("file-with-a-long-name-" + std::to_string(file)));
    }
    // A package.json of about 14 MB naming 10,000 scripts with long commands.
    fs::create_directories(daemon.home() / "manifest");
    {
        std::ofstream file(daemon.home() / "manifest" / "package.json");
        const std::string command(1400, 'x');
        file << R"({"name":"flood","dependencies":{"react":"18.0.0"},"scripts":{"dev":"vite")";
        for (int script = 0; script < 10000; ++script) file << ",\"script-" << script << "\":\"" << command << "\"";
        file << "}}";
    }
    daemon.start();
    auto flooding = daemon.lanPhone();
    auto other = daemon.lanPhone();
    for (auto action : {WSAction::workspaceCreate, WSAction::workspaceStart}) {
        auto made = request(
            *flooding, WSPacket(action, WSPacket::Payload{{"name", "big"}, {"path", "~/big"}, {"devCommand", "true"}}),
            scaled(30s));
        ASSERT_TRUE(made && made->action() == action) << daemon.logs();
    }

    struct Case {
        WSAction action;
        WSPacket::Payload payload;
        WSAction answeredBy;
        std::string_view answerHolds;
    };
    const std::vector<Case> cases{
        {WSAction::fileTree, {{"path", "~/big"}}, WSAction::fileTreeResult, "file-with-a-long-name-"},
        {WSAction::repoAnalyze, {{"path", "~/manifest"}}, WSAction::repoAnalysis, "script-"},
    };
    constexpr std::size_t kFlood = 12;
    for (const auto& c : cases) {
        SCOPED_TRACE(rawValue(c.action));
        std::set<std::string> flood;
        std::vector<WSPacket> asked;
        for (std::size_t i = 0; i < kFlood; ++i) {
            asked.emplace_back(c.action, c.payload);
            flood.insert(asked.back().id());
        }
        // Sent before the reader starts: the client's TLS stream takes no
        // write while another thread reads it.
        for (const auto& packet : asked) flooding->sendPacket(packet);
        // The flood's answers are counted as they arrive and read later, so
        // reading a large answer delays the count of none.
        std::atomic<std::size_t> floodAnswered = 0;
        std::vector<std::string> floodAnswers;
        std::jthread reader([&] {
            while (floodAnswers.size() < kFlood) {
                auto message = flooding->read(scaled(60s));
                if (!message) return;
                auto head = std::string_view(message->data).substr(0, 200);
                if (std::none_of(flood.begin(), flood.end(),
                                 [&](const std::string& id) { return head.find(id) != std::string_view::npos; }))
                    continue;
                ++floodAnswered;
                floodAnswers.push_back(std::move(message->data));
            }
        });
        // By the flood's first answer the daemon has taken in the whole flood.
        bool firstAnswered = testing::eventually([&] { return floodAnswered > 0; }, scaled(60s));
        std::optional<WSPacket> answer;
        std::size_t floodAnsweredBefore = 0;
        if (firstAnswered) {
            WSPacket own(c.action, c.payload);
            answer = request(*other, own, scaled(60s));
            floodAnsweredBefore = floodAnswered;
        }
        reader.join();
        ASSERT_TRUE(firstAnswered) << daemon.logs();
        ASSERT_TRUE(answer) << daemon.logs();
        EXPECT_EQ(answer->action(), c.answeredBy) << answer->encode().substr(0, 300);
        EXPECT_NE(answer->encode().find(c.answerHolds), std::string::npos) << answer->encode().substr(0, 300);
        EXPECT_LT(floodAnsweredBefore, kFlood / 2) << "of the flood answered before the other phone";
        ASSERT_EQ(floodAnswers.size(), kFlood) << daemon.logs();
        for (const auto& text : floodAnswers) {
            EXPECT_EQ(WSPacket::decode(text).action(), c.answeredBy);
            EXPECT_NE(text.find(c.answerHolds), std::string::npos) << text.substr(0, 300);
        }
    }
}

TEST_F(BoundsOverLanTest, AFloodBehindStalledRequestsIsRefusedWithOneLogLineAndTheDaemonStaysBounded) {
    testing::SilentTcpListener silent;
    daemon.start();
    auto lan = daemon.lanPhone();
    std::this_thread::sleep_for(300ms);
    const std::int64_t idle = testing::residentBytes(daemon.pid());
    std::int64_t peak = idle;

    // 1,500 requests of 64 KiB each that never end, in waves that each fit
    // the LAN's per-second budget, so each one reaches the dispatcher.
    constexpr int kFlood = 1500;
    constexpr auto kBound = PacketRouter::kMaxPacketsInFlight;
    const std::string body(48 * 1024, 'b');
    std::size_t refused = 0, timedOut = 0;
    // Each one past the phone's bound is answered at once with an error.
    auto take = [&](const WSPacket& answer) {
        // On a slow machine the first ones reach their own deadline while
        // the flood is still arriving, which frees their places.
        if (answer.action() == WSAction::proxyResponse) ++timedOut;
        if (answer.action() != WSAction::error) return;
        EXPECT_EQ(answer.value("message"), "Too many requests in progress: proxy:request refused");
        ++refused;
        if (refused % 100 == 0) peak = std::max(peak, testing::residentBytes(daemon.pid()));
    };
    sendInWaves(
        *lan, kFlood, [&] { return stalledProxyRequest(silent, body); }, take, [](std::size_t) { return true; },
        [&] { peak = std::max(peak, testing::residentBytes(daemon.pid())); });
    while (refused + timedOut < kFlood - kBound) {
        auto answer = lan->readPacket(scaled(10s));
        if (!answer) break;
        take(*answer);
    }
    peak = std::max(peak, testing::residentBytes(daemon.pid()));
    // Every one past the bound is refused, but for places that deadlines freed.
    EXPECT_LE(refused, kFlood - kBound);
    EXPECT_EQ(refused + timedOut, kFlood - kBound) << daemon.logs();
    EXPECT_LE(silent.accepted(), kBound + timedOut);
    EXPECT_EQ(logLinesWith("requests in progress; refusing more"), 1u) << daemon.logs();
    EXPECT_LT(peak - idle, 64 * 1024 * 1024) << "idle " << idle << ", peak " << peak;
}

TEST_F(BoundsOverLanTest, ShellsStopAtTheirCapWhileDescriptorsStayBoundedAndTheFirstOnesWork) {
    daemon.start();
    auto lan = daemon.lanPhone();
    std::this_thread::sleep_for(300ms);
    const auto idleDescriptors = testing::openDescriptors(daemon.pid());
    std::size_t peakDescriptors = idleDescriptors;

    // 1,500 asked in waves that each fit the LAN's per-second budget; each
    // wave is answered before the next goes, so the shells starting never
    // fill the phone's bound of requests in progress.
    constexpr int kAsked = 1500;
    constexpr auto kCap = kShellCap;
    std::vector<std::string> shells;
    std::size_t capped = 0, answered = 0;
    auto take = [&](const WSPacket& packet) {
        if (packet.action() == WSAction::terminalCreate && packet.value("sessionId")) {
            shells.emplace_back(*packet.value("sessionId"));
            ++answered;
        } else if (packet.action() == WSAction::error) {
            EXPECT_EQ(packet.value("message"), "Too many shells: at most " + std::to_string(kCap) + " run at once");
            ++capped;
            ++answered;
        }
    };
    sendInWaves(
        *lan, kAsked,
        [] {
            return WSPacket(WSAction::terminalCreate, WSPacket::Payload{{"path", "~"}});
        },
        take, [&](std::size_t sent) { return answered == sent; },
        [&] { peakDescriptors = std::max(peakDescriptors, testing::openDescriptors(daemon.pid())); });

    EXPECT_EQ(shells.size(), kCap) << daemon.logs();
    EXPECT_EQ(capped, kAsked - kCap);
    // A shell holds a handful of descriptors; the flood leaves no more.
    EXPECT_LT(peakDescriptors, idleDescriptors + kCap * 8) << "idle " << idleDescriptors;

    // Every one of them runs commands.
    for (std::size_t i = 0; i < shells.size(); ++i)
        lan->sendPacket(WSPacket(WSAction::terminalInput,
                                 WSPacket::Payload{{"sessionId", shells[i]},
                                                   {"input", "echo shell-$((1000 + " + std::to_string(i) + "))"}}));
    std::set<std::string> answeredShells;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         answeredShells.size() < shells.size() && std::chrono::steady_clock::now() < deadline;) {
        auto packet = lan->readPacket(10s);
        if (!packet) break;
        if (packet->action() != WSAction::terminalOutput) continue;
        auto output = packet->value("output");
        auto id = packet->value("sessionId");
        if (!output || !id) continue;
        auto at = std::find(shells.begin(), shells.end(), *id);
        if (at == shells.end()) continue;
        auto expected = "shell-" + std::to_string(1000 + (at - shells.begin()));
        // The echoed command line holds the sum unworked.
        if (output->find(expected) != std::string_view::npos) answeredShells.insert(std::string(*id));
    }
    EXPECT_EQ(answeredShells.size(), shells.size());
}

TEST_F(BoundsOverLanTest, AgentSessionsStopAtTheirCapWithAnErrorThatNamesIt) {
    daemon.start();
    auto lan = daemon.lanPhone();
    auto create = [] {
        return WSPacket(WSAction::engineCreate,
                        WSPacket::Payload{{"path", "~"}, {"engineType", "custom"}, {"command", "cat"}});
    };
    for (std::size_t i = 0; i < kAgentSessionCap; ++i) {
        auto reply = request(*lan, create(), 20s);
        ASSERT_TRUE(reply) << i << "\n" << daemon.logs();
        ASSERT_EQ(reply->action(), WSAction::engineCreate) << i << " " << reply->encode();
    }
    auto refused = request(*lan, create(), 20s);
    ASSERT_TRUE(refused) << daemon.logs();
    EXPECT_EQ(refused->action(), WSAction::error);
    EXPECT_EQ(refused->value("message"),
              "Too many agent sessions: at most " + std::to_string(kAgentSessionCap) + " run at once");
}

// The cap counts the sessions a phone can reach: starts that failed hold no
// place, so the next create still starts.
TEST_F(BoundsOverLanTest, FailedAgentStartsHoldNoPlaceUnderTheCap) {
    daemon.start();
    auto lan = daemon.lanPhone();
    // No Codex anywhere in the daemon's home or on its PATH: each start fails.
    for (std::size_t i = 0; i < kAgentSessionCap; ++i) {
        auto reply = request(
            *lan, WSPacket(WSAction::engineCreate, WSPacket::Payload{{"path", "~"}, {"engineType", "codex"}}), 20s);
        ASSERT_TRUE(reply) << i << "\n" << daemon.logs();
        ASSERT_EQ(reply->action(), WSAction::error) << i << " " << reply->encode();
        ASSERT_EQ(reply->value("message").value_or("").find("Too many"), std::string::npos) << reply->encode();
    }
    auto reply = request(*lan,
                         WSPacket(WSAction::engineCreate,
                                  WSPacket::Payload{{"path", "~"}, {"engineType", "custom"}, {"command", "cat"}}),
                         20s);
    ASSERT_TRUE(reply) << daemon.logs();
    EXPECT_EQ(reply->action(), WSAction::engineCreate) << reply->encode();
}

// Creates sent all at once meet the cap together: no more than the cap start.
TEST_F(BoundsOverLanTest, AgentCreatesSentAtOnceStopAtTheCap) {
    daemon.start();
    auto lan = daemon.lanPhone();
    constexpr std::size_t kAsked = kAgentSessionCap + 8;
    std::set<std::string> asked;
    for (std::size_t i = 0; i < kAsked; ++i) {
        WSPacket create(WSAction::engineCreate,
                        WSPacket::Payload{{"path", "~"}, {"engineType", "custom"}, {"command", "cat"}});
        asked.insert(create.id());
        lan->sendPacket(create);
    }
    std::size_t created = 0, capped = 0;
    while (created + capped < kAsked) {
        auto packet = lan->readPacket(scaled(20s));
        ASSERT_TRUE(packet) << created << " created, " << capped << " refused\n" << daemon.logs();
        if (!asked.count(packet->id())) continue;
        if (packet->action() == WSAction::engineCreate) {
            ++created;
        } else {
            EXPECT_EQ(packet->value("message"),
                      "Too many agent sessions: at most " + std::to_string(kAgentSessionCap) + " run at once")
                << packet->encode();
            ++capped;
        }
    }
    EXPECT_EQ(created, kAgentSessionCap);
    EXPECT_EQ(capped, kAsked - kAgentSessionCap);
}

}  // namespace
}  // namespace bexil
