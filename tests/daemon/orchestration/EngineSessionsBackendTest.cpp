#include <algorithm>

#include <boost/url/parse.hpp>

#include "EngineSessionsFixture.hpp"
#include "daemon/orchestration/BackendPushNotificationService.hpp"
#include "daemon/orchestration/UltraContextSync.hpp"
#include "platform/BeastHttpClient.hpp"
#include "support/MemoryKeychain.hpp"
#include "support/standin/StandinBackend.hpp"
#include "support/Eventually.hpp"

namespace bexil::orchestration {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class RecordingNotifier final : public Notifier {
public:
    void post(LocalNotification n) override {
        std::lock_guard lock(mutex);
        posted.push_back(std::move(n));
    }
    std::mutex mutex;
    std::vector<LocalNotification> posted;
};

// The engine sessions with the real task rows and pushes, against the
// stand-in backend on loopback.
class EngineSessionsBackendTest : public testing::EngineSessionsFixture {
protected:
    void start() {
        startDaemon([this](EngineSessionServices& engine, testing::DaemonHarness& h) {
            testing::StandinBackend::Options options;
            options.clock = &h.clock;
            backend = std::make_unique<testing::StandinBackend>(options);
            backend->start();
            http = std::make_unique<BeastHttpClient>(h.runtime.mainExecutor());
            BackendClient::Config config;
            config.projectUrl = boost::urls::url(boost::urls::parse_uri(backend->baseUrl()).value());
            config.anonKey = backend->anonKey();
            client = std::make_unique<BackendClient>(config, keychain, *http, h.clock, h.runtime.mainExecutor());
            engine.tasks = AgentTaskService::create(h.runtime.mainExecutor(), *client, h.clock);
            engine.push =
                BackendPushNotificationService::create(h.runtime.mainExecutor(), *client, notifier, h.clock, "devbox");
            if (withContextStore)
                engine.contextSync = UltraContextSync::create(h.runtime.mainExecutor(), h.clock,
                                                              std::make_shared<ContextStoreProxy>(*client, *http));
        });
        backend->createUser("ada@example.com", "pw-123456");
        harness->run(client->signIn("ada@example.com", "pw-123456"));
    }

    void releaseServices() override {
        client.reset();
        http.reset();
    }

    json::array taskRows() const { return backend->rows("agent_tasks"); }
    std::string taskStatus() const {
        auto rows = taskRows();
        return rows.empty() ? "" : std::string(rows.at(0).at("status").as_string());
    }
    void waitForStatus(const std::string& status) {
        harness->runUntil([&] { return taskStatus() == status; }, bexil::testing::scaled(20s));
    }
    std::string taskStatusOf(const std::string& sessionId) const {
        for (auto& row : taskRows())
            if (row.at("session_id").as_string() == sessionId) return std::string(row.at("status").as_string());
        return "";
    }
    std::vector<json::object> bodies(std::string_view path) const {
        std::vector<json::object> out;
        for (auto& r : backend->requests())
            if (r.path.rfind(path, 0) == 0) out.push_back(json::parse(r.body).as_object());
        return out;
    }

    bool withContextStore = false;
    MemoryKeychain keychain;
    RecordingNotifier notifier;
    std::unique_ptr<testing::StandinBackend> backend;
    std::unique_ptr<BeastHttpClient> http;
    std::unique_ptr<BackendClient> client;
    const std::string workspace = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
};

TEST_F(EngineSessionsBackendTest, TaskRowsFollowTheSessionAndPushesAreWritten) {
    // The row is made after the first prompt went out: the question waits
    // for it.
    home.install(".local/bin/claude", json::parse(R"({"steps":[
        {"expect":{"type":"user"}},
        {"sleep":1.0},
        {"emit":{"type":"assistant","message":{"content":[{"type":"tool_use","name":"AskUserQuestion",
                 "input":{"questions":[{"question":"Which file?","header":"File","options":[{"label":"a"}]}]}}]}}},
        {"emit":{"type":"result","result":"Waiting"}},
        {"expect":{"type":"user"}},
        {"emit":{"type":"assistant","message":{"content":[{"type":"text","text":"picked"}]}}},
        {"emit":{"type":"result","result":"Done"}},
        {"expect":{"type":"user"}},
        {"emit":{"type":"assistant","message":{"content":[{"type":"text","text":"half"}]}}},
        {"exit":1}]})"));
    start();
    home.makeFolder("project");
    auto id = create({{"path", "~/project"},
                      {"engineType", "claude"},
                      {"message", "fix the build"},
                      {"workspaceId", workspace},
                      {"tabId", "tab-3"}});
    waitForStatus("waiting");
    auto row = taskRows().at(0).as_object();
    EXPECT_EQ(row.at("description"), "fix the build");
    EXPECT_EQ(row.at("session_id").as_string(), id);
    EXPECT_EQ(row.at("tab_id"), "tab-3");
    EXPECT_EQ(row.at("engine_type"), "claude");
    EXPECT_EQ(parseUuid(row.at("workspace_id").as_string()), parseUuid(workspace));

    send(WSPacket(WSAction::engineUserResponse,
                  WSPacket::Payload{{"sessionId", id}, {"answer", "a"}, {"engineType", "claude"}}));
    waitFor(WSAction::engineComplete, 1, id);
    waitForStatus("completed");

    // The agent goes away in the middle of the next turn.
    send(WSPacket(WSAction::engineMessage,
                  WSPacket::Payload{{"sessionId", id}, {"message", "and the tests"}, {"engineType", "claude"}}));
    // It reaches the phone as a failure, not as a finished turn.
    auto errors = waitFor(WSAction::engineError, 1, id);
    EXPECT_EQ(errors.at(0).value("error"), "Session ended");
    waitForStatus("error");
    EXPECT_EQ(taskRows().at(0).at("error_message"), "Session ended");

    harness->runUntil([&] { return backend->rows("push_notifications").size() >= 3; }, bexil::testing::scaled(20s));
    std::vector<std::string> pushes;
    for (auto& p : bodies("/rest/v1/push_notifications")) {
        EXPECT_EQ(parseUuid(p.at("workspace_id").as_string()), parseUuid(workspace));
        pushes.emplace_back(std::string(p.at("title").as_string()) + " | " + std::string(p.at("body").as_string()));
    }
    EXPECT_EQ(pushes, (std::vector<std::string>{
                          R"(Bexil - project | Agent needs your input: [{"question":"Which file?","header":"File",)"
                          R"("options":["a"],"multiSelect":false}])",
                          "Bexil - project | Done", "Bexil - project | Session ended"}));
    // Live Activity: the question, then the end of the first task; the
    // failure comes after the end and updates nothing.
    auto live = bodies("/functions/v1/update-live-activity");
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].at("content_state").at("status"), "waiting");
    EXPECT_EQ(live[1].at("event"), "end");
    EXPECT_EQ(live[1].at("alert").at("body"), "Agent task completed");
    std::lock_guard lock(notifier.mutex);
    for (auto& n : notifier.posted) EXPECT_EQ(n.body.find("completed"), std::string::npos) << n.body;
}

TEST_F(EngineSessionsBackendTest, ASessionWorksOnWhenTheBackendFails) {
    home.install(".local/bin/claude", json::parse(R"({"steps":[
        {"expect":{"type":"user"}},{"emit":{"type":"result","result":"Done anyway"}},{"waitEof":true}]})"));
    start();
    home.makeFolder("project");
    backend->injectFault({"/rest/v1/agent_tasks", 500});
    backend->injectFault({"/rest/v1/push_notifications", 503});
    backend->injectFault({"/functions/v1/update-live-activity", 500});
    auto id = create({{"path", "~/project"}, {"engineType", "claude"}, {"message", "go"}, {"workspaceId", workspace}});
    auto completes = waitFor(WSAction::engineComplete, 1, id);
    EXPECT_EQ(completes.at(0).value("message"), "Done anyway");
    harness->runUntil([&] { return !bodies("/functions/v1/update-live-activity").empty(); },
                      bexil::testing::scaled(20s));
    // The end's bookkeeping goes whatever the backend answered, once its
    // answer is in: the backend records the request before it answers.
    harness->runUntil([&] { return !book->sessionWorkspaceId.count(id); }, bexil::testing::scaled(20s));
    EXPECT_TRUE(taskRows().empty());
    EXPECT_FALSE(book->sessionTaskMap.count(id));
}

TEST_F(EngineSessionsBackendTest, AContextStoreThatHangsHoldsBackNoPacket) {
    home.install(".local/bin/claude", json::parse(R"({"steps":[
        {"expect":{"type":"user"}},
        {"emit":{"type":"assistant","message":{"content":[{"type":"text","text":"first"}]}}},
        {"emit":{"type":"assistant","message":{"content":[{"type":"text","text":"second"}]}}},
        {"emit":{"type":"result","result":"Done"}},
        {"waitEof":true}]})"));
    withContextStore = true;
    start();
    home.makeFolder("project");
    backend->injectFault({.pathPrefix = "/functions/v1/ultracontext-proxy", .delay = 60s, .closeConnection = true});
    auto id = create({{"path", "~/project"}, {"engineType", "claude"}, {"message", "go"}});
    auto completes = waitFor(WSAction::engineComplete, 1, id);
    EXPECT_EQ(completes.at(0).value("message"), "Done");
    std::vector<std::string> outputs;
    for (auto& p : packets(WSAction::engineOutput, id)) outputs.emplace_back(p.value("output").value_or(""));
    ASSERT_GE(outputs.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(outputs.end() - 2, outputs.end()),
              (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(bodies("/functions/v1/ultracontext-proxy").empty()) << "the store was asked";
}

// What the store is told of a session: "role: content" for each message.
std::vector<std::string> storeMessages(const std::vector<json::object>& bodies) {
    std::vector<std::string> out;
    for (auto& b : bodies)
        if (b.at("action") == "message")
            out.push_back(std::string(b.at("role").as_string()) + ": " + std::string(b.at("content").as_string()));
    return out;
}

TEST_F(EngineSessionsBackendTest, TheContextStoreHearsATurnsOutputBeforeItsEndAndLaterOutputOnItsOwn) {
    home.install(".local/bin/claude", json::parse(R"({"steps":[
        {"expect":{"type":"user"}},
        {"emit":{"type":"assistant","message":{"content":[{"type":"text","text":"first"}]}}},
        {"emit":{"type":"assistant","message":{"content":[{"type":"text","text":"second"}]}}},
        {"emit":{"type":"result","result":"Done"}},
        {"expect":{"type":"user"}},
        {"emit":{"type":"assistant","message":{"content":[{"type":"text","text":"third"}]}}},
        {"waitEof":true}]})"));
    withContextStore = true;
    start();
    home.makeFolder("project");
    auto id = create({{"path", "~/project"}, {"engineType", "claude"}, {"message", "go"}});
    waitFor(WSAction::engineComplete, 1, id);
    auto messages = [&] { return storeMessages(bodies("/functions/v1/ultracontext-proxy")); };
    // The turn's end takes the output gathered before it, however little
    // time has passed.
    // What comes from the first prompt on; the session's greeting before
    // it is recorded only when the store knows the session by then.
    auto fromPrompt = [&] {
        auto all = messages();
        auto prompt = std::find(all.begin(), all.end(), "user: go");
        return std::vector<std::string>(prompt, all.end());
    };
    harness->runUntil([&] { return fromPrompt().size() >= 3; }, bexil::testing::scaled(20s));
    EXPECT_EQ(fromPrompt(),
              (std::vector<std::string>{"user: go", "assistant: firstsecond", "assistant: [completed] Done"}));

    // Output with no end after it reaches the store once the store's own
    // wait has passed.
    send(WSPacket(WSAction::engineMessage,
                  WSPacket::Payload{{"sessionId", id}, {"message", "more"}, {"engineType", "claude"}}));
    harness->runUntil(
        [&] {
            for (auto& p : packets(WSAction::engineOutput, id))
                if (p.value("output") == "third") return true;
            return false;
        },
        bexil::testing::scaled(20s));
    harness->runUntil(
        [&] {
            harness->clock.advance(1s);
            return fromPrompt().size() >= 5;
        },
        bexil::testing::scaled(20s));
    auto all = fromPrompt();
    EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.end()),
              (std::vector<std::string>{"user: more", "assistant: third"}));
}

TEST_F(EngineSessionsBackendTest, ABackendThatHangsHoldsBackNoAgentOutput) {
    home.install(".local/bin/claude", json::parse(R"({"steps":[
        {"expect":{"type":"user"}},
        {"emit":{"type":"result","result":"one"}},
        {"expect":{"type":"user"}},
        {"emit":{"type":"result","result":"two"}},
        {"emit":{"type":"assistant","message":{"content":[{"type":"text","text":"after the turn"}]}}},
        {"waitEof":true}]})"));
    start();
    home.makeFolder("project");
    auto id = create({{"path", "~/project"}, {"engineType", "claude"}, {"message", "go"}, {"workspaceId", workspace}});
    waitForStatus("completed");
    // From now on every task-row update waits a minute for nothing.
    backend->injectFault({.pathPrefix = "/rest/v1/agent_tasks", .delay = 60s, .closeConnection = true});
    send(WSPacket(WSAction::engineMessage,
                  WSPacket::Payload{{"sessionId", id}, {"message", "more"}, {"engineType", "claude"}}));
    auto outputs = [&] {
        for (auto& p : packets(WSAction::engineOutput, id))
            if (p.value("output") == "after the turn") return true;
        return false;
    };
    harness->runUntil(outputs, bexil::testing::scaled(20s));
    EXPECT_EQ(waitFor(WSAction::engineComplete, 2, id).at(1).value("message"), "two");
}

TEST_F(EngineSessionsBackendTest, EveryEnginesTaskRowEndsWithItsTurn) {
    home.install(".local/bin/gemini", json::parse(R"({"steps":[{"serve":true}],"rules":[
        {"when":{"method":"initialize"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{"protocolVersion":1}}]},
        {"when":{"method":"authenticate"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{}}]},
        {"when":{"method":"session/new"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{"sessionId":"s-1"}}]},
        {"when":{"method":"session/set_mode"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{}}]},
        {"when":{"method":"session/prompt"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{}}]}]})"));
    home.install(".local/bin/aider", json::parse(R"({"steps":[{"emit":"done"}],"exit":0})"));
    home.install(".local/bin/amp", json::parse(R"({"steps":[{"emit":"no credits left"}],"exit":3})"));
    start();
    home.makeFolder("project");
    struct Case {
        const char* engine;
        const char* status;
    };
    for (auto c : {Case{"gemini", "completed"}, Case{"aider", "completed"}, Case{"amp", "error"}}) {
        SCOPED_TRACE(c.engine);
        auto id =
            create({{"path", "~/project"}, {"engineType", c.engine}, {"message", "go"}, {"workspaceId", workspace}});
        try {
            harness->runUntil([&] { return taskStatusOf(id) == c.status; }, bexil::testing::scaled(20s));
        } catch (const std::exception&) {}
        EXPECT_EQ(taskStatusOf(id), c.status);
    }
}

}  // namespace
}  // namespace bexil::orchestration
