#include "daemon/agents/AgentSessionServices.hpp"

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/linux/PosixProcessLauncher.hpp"
#include "support/DaemonHarness.hpp"
#include "support/Eventually.hpp"
#include "support/fake-agents/EventLoop.hpp"
#include "support/fake-agents/FakeAgentHome.hpp"
#include "support/fake-agents/RecordingSystemLog.hpp"
#include "support/Eventually.hpp"

namespace bexil::agents {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

class AgentSessionServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto type : kAllAIEngineTypes) {
            auto name = executableName(type);
            if (!name) continue;
            for (auto dir : {"/opt/homebrew/bin/", "/usr/local/bin/"})
                if (fs::exists(std::string(dir) + std::string(*name)))
                    GTEST_SKIP() << "a real " << *name << " is installed in " << dir;
        }
    }

    // A login shell that answers every lookup with "not found", after
    // `seconds`.
    AgentSessionServices::Dependencies dependencies(asio::any_io_executor blocking, asio::any_io_executor actors,
                                                    double seconds = 0) {
        auto shell = home.install("shell/fake-shell",
                                  json::parse(R"({"steps":[{"sleep":)" + std::to_string(seconds) + R"(}],"exit":1})"));
        AgentSessionServices::Dependencies d;
        d.host = home.environment({{"SHELL", shell.path().string()}});
        d.launcher = std::make_shared<PosixProcessLauncher>();
        d.clock = &clock;
        d.detectorLog = log;
        d.tools.fallbackLoginShell = shell.path().string();
        d.blockingExecutor = std::move(blocking);
        d.actorExecutor = std::move(actors);
        return d;
    }

    testing::FakeAgentHome home;
    SystemClock clock;
    std::shared_ptr<testing::RecordingSystemLog> log = std::make_shared<testing::RecordingSystemLog>();
    asio::io_context io;
    asio::thread_pool pool{2};
};

TEST_F(AgentSessionServicesTest, DetectsTheInstalledClisAndTellsWhetherOpenClawIsInstalled) {
    AgentSessionServices services(dependencies(pool.get_executor(), pool.get_executor()));
    auto candidates = OpenClawService::defaultCandidates(home.path().string());
    if (fs::exists(candidates[0]) || fs::exists(candidates[1])) GTEST_SKIP() << "OpenClaw is installed system-wide";
    bool answer = true;
    auto ask = [&]() -> asio::awaitable<void> { answer = co_await services.isOpenClawInstalled(); };
    auto installed = [&] {
        testing::awaitOn(io, ask());
        return answer;
    };

    home.install(".local/bin/claude", json::parse(R"({"exit":0})"));
    std::vector<std::string> found;
    auto detect = [&]() -> asio::awaitable<void> { found = co_await services.detectAll(); };
    testing::awaitOn(io, detect(), bexil::testing::scaled(60s));
    EXPECT_EQ(found, std::vector<std::string>{"claude"});
    EXPECT_TRUE(log->contains("Detection complete: [\"claude\"]"));

    EXPECT_FALSE(installed());
    auto program = home.path() / ".local/bin/openclaw";
    std::ofstream(program) << "#!/bin/sh\n";
    EXPECT_FALSE(installed()) << "not executable";
    fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);
    EXPECT_TRUE(installed());
    fs::remove(program);
    fs::create_directories(home.path() / ".openclaw/bin/openclaw");
    EXPECT_FALSE(installed()) << "a folder is no program";
}

TEST_F(AgentSessionServicesTest, EachEngineLaunchesFromTheToolManagerFolderDetectionFoundItIn) {
    struct Case {
        const char* manager;
        const char* folder;
    };
    const std::vector<Case> managers{{"nvm", ".nvm/versions/node/v20.11.1/bin"},
                                     {"fnm", ".local/share/fnm/node-versions/v20.11.1/installation/bin"},
                                     {"volta", ".volta/bin"},
                                     {"bun", ".bun/bin"},
                                     {"pnpm", ".local/share/pnpm"}};
    for (const auto& manager : managers) {
        for (auto type : {AIEngineType::claude, AIEngineType::codex, AIEngineType::gemini, AIEngineType::aider}) {
            std::string name(*executableName(type));
            SCOPED_TRACE(std::string(manager.manager) + " " + name);
            fs::remove_all(home.path() / ".nvm");
            fs::remove_all(home.path() / ".local");
            fs::remove_all(home.path() / ".volta");
            fs::remove_all(home.path() / ".bun");
            auto cli = home.install(std::string(manager.folder) + "/" + name, json::parse(R"({"exit":0})"));
            AgentSessionServices services(dependencies(pool.get_executor(), pool.get_executor()));
            EXPECT_EQ(services.detector().findPath(type), cli.path().string());

            std::shared_ptr<AIEngine> session;
            if (type == AIEngineType::claude)
                session = services.makeClaudeSession("s", home.path().string(), std::nullopt, PermissionMode::safe);
            else
                session = services.makeEngineSession("s", type, home.path().string(), name, std::nullopt,
                                                     PermissionMode::safe);
            testing::awaitOn(io, session->start(), 60s);
            // A generic engine runs its CLI for each prompt.
            if (type == AIEngineType::aider) testing::awaitOn(io, session->sendMessage("go"), 60s);
            EXPECT_TRUE(testing::eventually([&] { return cli.runs() > 0; }, 30s)) << "the detected CLI never ran";
            testing::awaitOn(io, session->terminate(), 60s);
        }
    }
}

TEST_F(AgentSessionServicesTest, TheDaemonAnswersPingsWhileDetectionProbes) {
    testing::DaemonHarness h([&](DaemonServices& services, testing::DaemonHarness& harness) {
        services.agents = std::make_shared<AgentSessionServices>(
            dependencies(harness.runtime.blockingExecutor(), harness.runtime.actorContext().get_executor(), 0.3));
    });
    auto phone = h.establishRelaySession();
    bool started = false;
    asio::co_spawn(h.runtime.mainExecutor(), h.daemon->start(), [&](std::exception_ptr) { started = true; });
    h.runUntil([&] { return log->contains("Starting agent detection..."); });

    h.doubles.relay->clear();
    WSPacket ping(WSAction::ping);
    h.deliver(testing::DaemonHarness::seal(*phone, ping), "relay");
    h.runUntil([&] { return !h.openedRelayPackets(*phone).empty(); });
    auto replies = h.openedRelayPackets(*phone);
    EXPECT_EQ(replies[0].action(), WSAction::pong);
    EXPECT_EQ(replies[0].id(), ping.id());
    EXPECT_FALSE(log->contains("Detection complete")) << "the pong waited for detection";
    EXPECT_FALSE(started);

    h.runUntil([&] { return started; }, bexil::testing::scaled(30s));
    EXPECT_TRUE(log->contains("Detection complete: []"));
    EXPECT_TRUE(h.daemon->state().isRunning());
}

}  // namespace
}  // namespace bexil::agents
