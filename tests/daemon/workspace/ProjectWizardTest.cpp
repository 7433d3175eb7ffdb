#include "daemon/workspace/ProjectWizard.hpp"

#include <filesystem>
#include <map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "AwaitReply.hpp"
#include "daemon/agents/AgentPathFinder.hpp"
#include "daemon/agents/ClaudeCodeSession.hpp"
#include "daemon/agents/CodexSession.hpp"
#include "daemon/agents/GenericCLIEngine.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "support/RunAwaitable.hpp"
#include "support/TempFolder.hpp"
#include "support/fake-agents/FakeAgentHome.hpp"
#include "support/Eventually.hpp"

namespace bexil::workspace::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using bexil::testing::FakeAgent;
using bexil::testing::FakeAgentHome;

class MapPathFinder final : public agents::AgentPathFinder {
public:
    std::optional<std::string> findPath(AIEngineType type) override {
        auto it = paths.find(type);
        if (it == paths.end()) return std::nullopt;
        return it->second;
    }
    std::map<AIEngineType, std::string> paths;
};

class ProjectWizardTest : public ::testing::Test {
protected:
    ProjectWizardTest() {
        host_ = home_.environment();
        wizard_ = ProjectWizard::create(services());
    }

    ProjectWizard::Services services() {
        ProjectWizard::Services s{agents_,
                                  processes_,
                                  host_.variables,
                                  home_.path().string(),
                                  [this](std::string_view p) {
                                      if (p == "~") return home_.path().string();
                                      if (p.starts_with("~/")) return home_.path().string() + std::string(p.substr(1));
                                      return std::string(p);
                                  },
                                  "/usr/bin/git",
                                  {},
                                  {},
                                  {},
                                  {},
                                  {},
                                  {},
                                  {},
                                  {},
                                  {},
                                  {},
                                  {},
                                  {},
                                  {},
                                  {},
                                  {},
                                  {},
                                  {},
                                  {}};
        s.main = io_.get_executor();
        s.ghCandidates = {(home_.path() / ".local/bin/gh").string()};
        s.log = [this](std::string line) { log_.push_back(std::move(line)); };
        s.sendToLastActiveClient = [this](WSPacket p, SendReceipt) { sent_.push_back(std::move(p)); };
        s.currentUserId = [this]() -> boost::asio::awaitable<Uuid> {
            if (!signedIn_) throw std::runtime_error("not signed in");
            co_return userId_;
        };
        s.insertWorkspace = [this](json::object row) -> boost::asio::awaitable<Workspace> {
            rows_.push_back(row);
            Workspace w;
            w.id = workspaceId_;
            co_return w;
        };
        s.createTask = [this](Uuid, std::string tab, std::string description, std::string session,
                              std::string engine) -> boost::asio::awaitable<std::optional<Uuid>> {
            tasks_.push_back({tab, description, session, engine});
            co_return taskId_;
        };
        s.updateTaskStatus = [this](Uuid task, AgentTask::TaskStatus status) -> boost::asio::awaitable<void> {
            if (task == taskId_) statuses_.push_back(status);
            co_return;
        };
        s.showLocalNotification = [](std::string, std::string) {};
        s.notifyTaskCompleted = [](std::string, std::string, Uuid) {};
        s.notifyNeedsInput = [](std::string, std::string, Uuid) {};
        s.storeLastEvent = [this](std::string id, WSPacket p) { lastEvents_.insert_or_assign(id, std::move(p)); };
        s.setSessionTask = [this](std::string id, Uuid task) { sessionTasks_[id] = task; };
        s.sessionTask = [this](std::string id) -> std::optional<Uuid> {
            auto it = sessionTasks_.find(id);
            return it == sessionTasks_.end() ? std::nullopt : std::optional<Uuid>(it->second);
        };
        s.rememberCodexApprovalType = [this](std::string key, std::string type) { approvalTypes_[key] = type; };
        return s;
    }

    FakeAgent installAider(const std::string& scenario) {
        auto fake = home_.install(".local/bin/aider", json::parse(scenario));
        finder_.paths[AIEngineType::aider] = fake.path().string();
        return fake;
    }

    std::string config(const std::string& path, const std::string& prompt = "") {
        json::object c{{"projectName", "shop"},
                       {"projectDescription", "a shop"},
                       {"language", "TypeScript"},
                       {"framework", "Next.js"},
                       {"dependencies", json::array{"zod", "prisma"}},
                       {"stack", "web"},
                       {"suggestedPath", path},
                       {"initialPrompt", prompt}};
        return json::serialize(c);
    }

    std::vector<WSPacket> execute(WSPacket::Payload payload) {
        return awaitOn(
            io_, wizard_->wizardExecute(WSPacket(WSAction::wizardExecute, std::move(payload), std::string("REQ-W"))));
    }

    static std::string value(const WSPacket& p, std::string_view key) {
        auto v = p.value(key);
        return v ? std::string(*v) : "<absent>";
    }

    // The packets sent of that action, in order.
    std::vector<WSPacket> sentOf(WSAction action) const {
        std::vector<WSPacket> out;
        for (auto& p : sent_)
            if (p.action() == action) out.push_back(p);
        return out;
    }
    // Every agent in safe mode, as a profile that says so.
    void safeMode() {
        auto s = services();
        s.profilePermission = [](AIEngineType) -> std::optional<PermissionMode> { return PermissionMode::safe; };
        wizard_ = ProjectWizard::create(std::move(s));
    }
    std::shared_ptr<agents::ClaudeCodeSession> claudeSession(const std::string& id) {
        return awaitOn(io_, registry_.findClaudeSession(id));
    }

    bool sentHas(WSAction action) {
        for (auto& p : sent_)
            if (p.action() == action) return true;
        return false;
    }

    boost::asio::io_context io_;
    boost::asio::thread_pool pool_{2};
    FakeAgentHome home_;
    HostEnvironment host_;
    PosixProcessLauncher launcher_;
    SystemClock clock_;
    ProcessRunner processes_{launcher_, pool_.get_executor(), clock_};
    MapPathFinder finder_;
    agents::AgentSessionRegistry registry_{io_.get_executor()};
    RegistryWizardAgents agents_{
        registry_,
        [this](AIEngineType type, std::string id, std::string folder, std::optional<std::string> aiContext,
               PermissionMode mode) -> std::shared_ptr<agents::AIEngine> {
            if (type == AIEngineType::claude)
                return agents::ClaudeCodeSession::create(
                    id, folder, aiContext, mode,
                    agents::ClaudeCodeSession::Dependencies{io_.get_executor(), launcher_, host_});
            if (type == AIEngineType::codex)
                return agents::CodexSession::create(
                    id, folder, mode,
                    agents::AgentSessionContext{&launcher_, &clock_, io_.get_executor(), host_, &finder_, nullptr});
            return std::static_pointer_cast<agents::AIEngine>(agents::GenericCLIEngine::create(
                id, type, folder, std::string(cliCommand(type).value_or("echo")), std::nullopt, mode,
                agents::GenericCLIEngine::Dependencies{io_.get_executor(), launcher_, finder_, host_, ToolPaths{}}));
        }};
    std::shared_ptr<ProjectWizard> wizard_;

    bool signedIn_ = true;
    Uuid userId_ = randomUuid();
    Uuid workspaceId_ = randomUuid();
    Uuid taskId_ = randomUuid();
    std::vector<std::string> log_;
    std::vector<WSPacket> sent_;
    std::vector<json::object> rows_;
    std::vector<std::vector<std::string>> tasks_;
    std::map<std::string, WSPacket> lastEvents_;
    std::map<std::string, Uuid> sessionTasks_;
    std::map<std::string, std::string> approvalTypes_;
    std::vector<AgentTask::TaskStatus> statuses_;
};

TEST_F(ProjectWizardTest, ExecuteCreatesTheProjectAndStartsItsBuildSession) {
    auto gh = home_.install(".local/bin/gh", json::parse(R"({"exit":0})"));
    auto aider = installAider(R"({"steps":[{"emit":"scaffolded"}],"exit":0})");
    auto packets = execute(
        {{"config", config("~/code/shop")}, {"engineType", "aider"}, {"machineId", "M-1"}, {"createGitHub", "true"}});
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].action(), WSAction::engineCreate);
    EXPECT_NE(packets[0].id(), "REQ-W");
    EXPECT_EQ(value(packets[0], "engineType"), "aider");
    EXPECT_EQ(value(packets[0], "workspaceId"), uuidUpper(workspaceId_));
    EXPECT_EQ(packets[1].action(), WSAction::wizardResult);
    EXPECT_EQ(packets[1].id(), "REQ-W");
    EXPECT_EQ(value(packets[1], "success"), "true");

    auto folder = home_.path() / "code" / "shop";
    EXPECT_TRUE(fs::is_directory(folder / ".git"));
    EXPECT_EQ(gh.argv(), (std::vector<std::string>{gh.path().string(), "repo", "create", "--private", "--source=.",
                                                   "--remote=origin", "--", "shop"}));
    EXPECT_EQ(fs::path(gh.workingDirectory()), fs::canonical(folder));
    const std::vector<std::string> expectedLog = {
        "wizardExecute: creating project 'shop' at " + folder.string(),
        "wizardExecute: git init: ok",
        "wizardExecute: gh repo create: ok",
        "wizardExecute: workspace created: " + uuidUpper(workspaceId_),
    };
    EXPECT_EQ(log_, expectedLog);

    ASSERT_EQ(rows_.size(), 1u);
    EXPECT_EQ(rows_[0].at("user_id").as_string(), uuidUpper(userId_));
    EXPECT_EQ(rows_[0].at("machine_id").as_string(), "M-1");
    EXPECT_EQ(rows_[0].at("local_path").as_string(), "~/code/shop");
    EXPECT_TRUE(rows_[0].at("ai_context").is_null());

    const std::string prompt =
        "Create a Next.js project with TypeScript. Project: a shop. Dependencies: zod, prisma. Set up the project "
        "structure, install dependencies, and create initial files.";
    std::string sessionId = value(packets[0], "sessionId");
    ASSERT_EQ(tasks_.size(), 1u);
    EXPECT_EQ(tasks_[0], (std::vector<std::string>{"wizard-" + sessionId.substr(0, 8), prompt, sessionId, "aider"}));
    EXPECT_EQ(sessionTasks_.count(sessionId), 1u);

    // The agent got the prompt in the project folder; its events reach the
    // last active client as ordinary agent-session packets.
    ASSERT_TRUE(bexil::testing::runUntil(io_, [&] { return lastEvents_.count(sessionId) > 0; }));
    EXPECT_EQ(fs::path(aider.workingDirectory()), fs::canonical(folder));
    auto argv = aider.argv();
    EXPECT_NE(std::find(argv.begin(), argv.end(), prompt), argv.end());
    EXPECT_EQ(lastEvents_.at(sessionId).action(), WSAction::engineComplete);
    EXPECT_EQ(value(lastEvents_.at(sessionId), "engineType"), "aider");
    bool sawOutput = false;
    for (auto& p : sent_)
        if (p.action() == WSAction::engineOutput && value(p, "output").find("scaffolded") != std::string::npos)
            sawOutput = value(p, "engineType") == "aider" && value(p, "sessionId") == sessionId;
    EXPECT_TRUE(sawOutput);
}

TEST_F(ProjectWizardTest, ExecuteRefusesWhatItMustNotCreate) {
    fs::create_directories(home_.path() / "outside-link-target");
    bexil::testing::TempFolder elsewhere{"bexil-elsewhere"};
    fs::create_directory_symlink(elsewhere.path(), home_.path() / "escape");
    struct Case {
        WSPacket::Payload payload;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"config", config("~/a")}, {"engineType", "aider"}}, "missing required fields"},
        {{{"config", config("~")}, {"engineType", "aider"}, {"machineId", "M"}},
         "Project path must be within your home directory"},
        {{{"config", config("~/../x")}, {"engineType", "aider"}, {"machineId", "M"}},
         "Project path must be within your home directory"},
        {{{"config", config("~/escape/p")}, {"engineType", "aider"}, {"machineId", "M"}},
         "Project path must be within your home directory"},
        {{{"config", config(elsewhere.path().string())}, {"engineType", "aider"}, {"machineId", "M"}},
         "Project path must be within your home directory"},
    };
    for (const auto& c : cases) {
        auto packets = execute(c.payload);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(value(packets[0], "success"), "false");
        EXPECT_EQ(value(packets[0], "error"), c.error);
    }
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_EQ(log_.front(), "wizardExecute: missing required fields");
    EXPECT_EQ(log_[1], "wizardExecute: blocked path outside home dir: " + home_.path().string());

    // Signed out: the folder and its repository are made, nothing more. A
    // GitHub flag other than "true" runs no gh.
    auto gh = home_.install(".local/bin/gh", json::parse(R"({"exit":0})"));
    signedIn_ = false;
    auto packets =
        execute({{"config", config("~/p2")}, {"engineType", "aider"}, {"machineId", "M"}, {"createGitHub", "True"}});
    EXPECT_EQ(value(packets.at(0), "error"), "No auth session");
    EXPECT_EQ(log_.back(), "wizardExecute error: No auth session");
    EXPECT_TRUE(fs::is_directory(home_.path() / "p2" / ".git"));
    EXPECT_EQ(gh.runs(), 0u);
    EXPECT_TRUE(rows_.empty());

    signedIn_ = true;
    packets = execute({{"config", "{not json"}, {"engineType", "aider"}, {"machineId", "M"}});
    EXPECT_EQ(value(packets.at(0), "success"), "false");
    EXPECT_TRUE(log_.back().starts_with("wizardExecute error: "));
}

TEST_F(ProjectWizardTest, StartAnswersWithTheWholeTurnAndEndsTheSession) {
    installAider(R"({"steps":[{"emit":{"$text":"Hello","$raw":true}},{"sleep":0.05},
                              {"emit":{"$text":" world","$raw":true}}],"exit":0})");
    auto packets =
        awaitOn(io_, wizard_->wizardStart(WSPacket(
                         WSAction::wizardStart,
                         WSPacket::Payload{{"idea", "a todo app"}, {"systemPrompt", "plan"}, {"engineType", "aider"}},
                         std::string("REQ-S"))));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].action(), WSAction::wizardGhDetected);
    EXPECT_EQ(value(packets[0], "available"), "false");
    ASSERT_TRUE(bexil::testing::runUntil(io_, [&] { return sentHas(WSAction::wizardResponse); }));
    // The completion that ending the session causes answers nothing more.
    bexil::testing::runUntil(
        io_, [] { return false; }, bexil::testing::scaled(std::chrono::milliseconds(300)));
    int responses = 0;
    for (auto& p : sent_) {
        if (p.action() != WSAction::wizardResponse) continue;
        ++responses;
        EXPECT_EQ(p.id(), "REQ-S");
        // Everything the session printed, its greeting included, in order.
        std::string response = value(p, "response");
        EXPECT_GT(response.find("Hello"), 0u) << response;  // the greeting comes first
        EXPECT_LT(response.find("Hello"), response.find("world")) << response;
        EXPECT_NE(response.find("world"), std::string::npos) << response;
    }
    EXPECT_EQ(responses, 1);
    EXPECT_EQ(log_.front(),
              "wizardStart: engine=" + std::string(displayName(AIEngineType::aider)) + ", idea=a todo app");

    // Unknown engines and missing keys are dropped with one log line.
    for (auto payload : {WSPacket::Payload{{"idea", "x"}, {"systemPrompt", "p"}, {"engineType", "Claude"}},
                         WSPacket::Payload{{"idea", "x"}, {"engineType", "aider"}}}) {
        auto none = awaitOn(io_, wizard_->wizardStart(WSPacket(WSAction::wizardStart, payload)));
        EXPECT_TRUE(none.empty());
        EXPECT_EQ(log_.back(), "wizardStart: missing required fields");
    }
}

constexpr const char* kClaudePermission =
    R"({"emit":{"type":"control_request","request_id":"R1",
                "request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"npm init"}}}})";
constexpr const char* kClaudeQuestion =
    R"({"emit":{"type":"assistant","message":{"content":[{"type":"tool_use","name":"AskUserQuestion",
                "input":{"questions":[{"question":"Which database?","header":"DB","options":[{"label":"sqlite"}]}]}}]}}})";

TEST_F(ProjectWizardTest, StartWithClaudeSurfacesAPermissionRequestAndEndsAtAQuestion) {
    auto claude = home_.install(".local/bin/claude", json::parse(std::string(R"({"steps":[
        {"expect":{"type":"user"}},
        {"emit":{"type":"assistant","message":{"content":[{"type":"text","text":"Let me look around."}]}}},
        )") + kClaudePermission + R"(,
        {"expect":{"type":"control_response"}},
        {"emit":{"type":"assistant","message":{"content":[{"type":"text","text":" A todo app needs a store."}]}}},
        )" + kClaudeQuestion + R"(,
        {"waitEof":true}]})"));
    safeMode();
    auto packets = awaitOn(
        io_, wizard_->wizardStart(WSPacket(
                 WSAction::wizardStart,
                 WSPacket::Payload{{"idea", "a todo app"}, {"systemPrompt", "plan it"}, {"engineType", "claude"}},
                 std::string("REQ-S"))));
    ASSERT_EQ(packets.size(), 1u);
    ASSERT_TRUE(bexil::testing::runUntil(io_, [&] { return !sentOf(WSAction::engineAskUser).empty(); }));
    auto ask = sentOf(WSAction::engineAskUser).at(0);
    EXPECT_EQ(value(ask, "isPermission"), "true");
    EXPECT_EQ(value(ask, "permissionRequestId"), "R1");
    EXPECT_EQ(value(ask, "engineType"), "claude");
    EXPECT_NE(value(ask, "questions").find("npm init"), std::string::npos);
    EXPECT_TRUE(sentOf(WSAction::wizardResponse).empty()) << "the planning waits for the answer";

    // The phone's "engine:user_response" reaches the session by that id.
    auto session = claudeSession(value(ask, "sessionId"));
    ASSERT_TRUE(session);
    bexil::testing::runAwaitable(io_, session->respondToPermission("R1", "Allow"));
    ASSERT_TRUE(bexil::testing::runUntil(io_, [&] { return !sentOf(WSAction::wizardResponse).empty(); }));
    auto answer = sentOf(WSAction::wizardResponse).at(0);
    EXPECT_EQ(answer.id(), "REQ-S");
    // All the session wrote: the engine's greeting line, then the turn.
    auto response = value(answer, "response");
    auto greetingEnd = response.find('\n');
    ASSERT_NE(greetingEnd, std::string::npos) << response;
    EXPECT_GT(greetingEnd, 0u) << response;
    EXPECT_EQ(response.substr(greetingEnd + 1), "Let me look around. A todo app needs a store.");
    // The question ended the exchange and the session with it; the removal
    // runs on the context after the answer is sent.
    EXPECT_TRUE(
        bexil::testing::runUntil(io_, [&] { return claude.waitForEvent("exit", 1, std::chrono::milliseconds(0)); }));
    EXPECT_EQ(claudeSession(value(ask, "sessionId")), nullptr);
    EXPECT_EQ(sentOf(WSAction::engineAskUser).size(), 1u) << "the question itself is not forwarded";
}

TEST_F(ProjectWizardTest, ExecuteWithClaudeForwardsPermissionsQuestionsAndTheEndToThePhoneAndTheTaskRow) {
    auto claude = home_.install(".local/bin/claude", json::parse(std::string(R"({"steps":[
        {"expect":{"type":"user"}},
        )") + kClaudePermission + R"(,
        {"expect":{"type":"control_response"}},
        )" + kClaudeQuestion + R"(,
        {"emit":{"type":"result","result":"Waiting"}},
        {"expect":{"type":"user"}},
        {"emit":{"type":"assistant","message":{"content":[{"type":"text","text":"Scaffolded with sqlite"}]}}},
        {"emit":{"type":"result","result":"Scaffolded with sqlite"}},
        {"waitEof":true}]})"));
    safeMode();
    auto packets = execute({{"config", config("~/code/shop")}, {"engineType", "claude"}, {"machineId", "M-1"}});
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(value(packets[1], "success"), "true");
    std::string id = value(packets[0], "sessionId");
    EXPECT_EQ(value(packets[0], "engineType"), "claude");
    EXPECT_EQ(tasks_.at(0).at(3), "claude");

    ASSERT_TRUE(bexil::testing::runUntil(io_, [&] { return !sentOf(WSAction::engineAskUser).empty(); }));
    auto permission = sentOf(WSAction::engineAskUser).at(0);
    EXPECT_EQ(value(permission, "sessionId"), id);
    EXPECT_EQ(value(permission, "permissionRequestId"), "R1");
    EXPECT_EQ(value(permission, "isPermission"), "true");
    EXPECT_EQ(lastEvents_.at(id).id(), permission.id());
    ASSERT_TRUE(bexil::testing::runUntil(io_, [&] { return statuses_.size() >= 1; }));
    EXPECT_EQ(statuses_, std::vector<AgentTask::TaskStatus>{AgentTask::TaskStatus::waiting});

    bexil::testing::runAwaitable(io_, claudeSession(id)->respondToPermission("R1", "Allow"));
    ASSERT_TRUE(bexil::testing::runUntil(io_, [&] { return sentOf(WSAction::engineAskUser).size() >= 2; }));
    auto question = sentOf(WSAction::engineAskUser).at(1);
    EXPECT_NE(value(question, "questions").find("Which database?"), std::string::npos);
    EXPECT_EQ(value(question, "isPermission"), "<absent>");

    bexil::testing::runAwaitable(io_, claudeSession(id)->respondToQuestion("sqlite"));
    ASSERT_TRUE(bexil::testing::runUntil(io_, [&] {
        for (auto& p : sentOf(WSAction::engineComplete))
            if (value(p, "message") == "Scaffolded with sqlite") return statuses_.size() >= 3;
        return false;
    }));
    EXPECT_EQ(lastEvents_.at(id).action(), WSAction::engineComplete);
    using Status = AgentTask::TaskStatus;
    // Permission, question, the answered turn: the turn that asked waits
    // for its answer and completes nothing.
    EXPECT_EQ(statuses_, (std::vector<Status>{Status::waiting, Status::waiting, Status::completed}));
    EXPECT_EQ(sentOf(WSAction::engineComplete).size(), 1u);
    awaitOn(io_, agents_.remove(id, true));
    EXPECT_TRUE(claude.waitForEvent("exit"));
}

TEST_F(ProjectWizardTest, ASafeCodexBuildSessionAsksThePhoneAndTakesTheAnswer) {
    auto codex = home_.install(".local/bin/codex", json::parse(R"({"steps":[{"serve":true}],"rules":[
        {"when":{"method":"initialize"},"emit":[{"id":"$last.id","result":{}}]},
        {"when":{"method":"thread/start"},"emit":[{"id":"$last.id","result":{"thread":{"id":"th-1"}}}]},
        {"when":{"method":"turn/start"},"emit":[{"id":"$last.id","result":{"turn":{"id":"tu-1"}}},
          {"id":50,"method":"item/commandExecution/requestApproval","params":{"command":"npm init","cwd":"/tmp"}}]},
        {"when":{"id":50},"emit":[{"method":"turn/completed","params":{"turn":{"status":"completed"}}}]}]})"));
    finder_.paths[AIEngineType::codex] = codex.path().string();
    safeMode();
    auto packets = execute({{"config", config("~/code/shop")}, {"engineType", "codex"}, {"machineId", "M-1"}});
    ASSERT_EQ(packets.size(), 2u);
    ASSERT_EQ(value(packets[1], "success"), "true") << value(packets[1], "error");
    std::string id = value(packets[0], "sessionId");

    // The approval reaches the phone as a question it can answer.
    ASSERT_TRUE(bexil::testing::runUntil(io_, [&] { return !sentOf(WSAction::engineAskUser).empty(); }));
    auto ask = sentOf(WSAction::engineAskUser).at(0);
    EXPECT_EQ(value(ask, "sessionId"), id);
    EXPECT_EQ(value(ask, "engineType"), "codex");
    EXPECT_EQ(value(ask, "isPermission"), "true");
    EXPECT_EQ(value(ask, "permissionRequestId"), "50");
    EXPECT_EQ(approvalTypes_.count(id + ":50"), 1u);
    EXPECT_EQ(lastEvents_.at(id).id(), ask.id());

    // The answer the phone sends goes back to the agent, whose turn ends.
    auto found = std::dynamic_pointer_cast<agents::CodexSession>(awaitOn(io_, agents_.find(id, false)));
    ASSERT_TRUE(found);
    bexil::testing::runAwaitable(
        io_, found->handleApprovalAnswer(R"({"_approvalId":50,"_approvalType":")" + approvalTypes_[id + ":50"] +
                                         R"(","answer":"Allow"})"));
    ASSERT_TRUE(bexil::testing::runUntil(io_, [&] { return !sentOf(WSAction::engineComplete).empty(); }));
    bool answered = false;
    for (auto& line : codex.stdinLines())
        if (line.find("\"id\":50") != std::string::npos && line.find("result") != std::string::npos) answered = true;
    EXPECT_TRUE(answered);
    awaitOn(io_, agents_.remove(id, false));
}

TEST_F(ProjectWizardTest, AClaudeBuildSessionThatCannotStartAnswersAFailure) {
    // No Claude CLI in the home: the start fails.
    auto packets = execute({{"config", config("~/code/shop")}, {"engineType", "claude"}, {"machineId", "M-1"}});
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].action(), WSAction::wizardResult);
    EXPECT_EQ(value(packets[0], "success"), "false");
    EXPECT_NE(value(packets[0], "error"), "<absent>");
    EXPECT_TRUE(std::any_of(log_.begin(), log_.end(),
                            [](const std::string& line) { return line.starts_with("wizardExecute error: "); }));
    EXPECT_TRUE(tasks_.empty());
}

}  // namespace
}  // namespace bexil::workspace::testing
