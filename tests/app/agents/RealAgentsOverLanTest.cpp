// The real agent CLIs (installed by scripts/setup into build/agent-clis)
// through `bexil --headless` and a LAN phone, each pointed at the model-API
// stand-in the way a user points it at a gateway. The test program runs in a
// network namespace with only loopback (see tests/CMakeLists.txt).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/HeadlessDaemon.hpp"
#include "support/ModelApiStandin.hpp"
#include "support/Eventually.hpp"
#include "support/ProcessTable.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::ModelApiStandin;

// These CLIs start slowly, more so on a busy machine under the sanitizers:
// a case that takes 20 s alone has taken 75 s beside a build.
constexpr auto kStep = 120s;
// The daemon gives up on a model API that keeps failing after this long.
constexpr int kRetryLimitSeconds = 8;

fs::path cliFolder() { return fs::path(BEXIL_AGENT_CLIS) / "node_modules/.bin"; }

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class RealAgentsOverLanTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (!fs::exists(cliFolder() / GetParam()))
            GTEST_SKIP() << "the agent CLIs are not installed; scripts/setup installs them";
        model_ = std::make_unique<ModelApiStandin>();
        makeDaemon(geminiVariables());
        daemon_->start();
        phone_ = daemon_->lanPhone();
    }

    // How Gemini CLI reaches the stand-in: its key and base URL.
    EnvironmentMap geminiVariables() const {
        return {{"GEMINI_API_KEY", "gemini-standin-key"}, {"GOOGLE_GEMINI_BASE_URL", model_->baseUrl()}};
    }

    // A daemon with the CLIs in its HOME, not yet started; `extra` joins its
    // environment.
    void makeDaemon(const EnvironmentMap& extra) {
        phone_.reset();
        daemon_.reset();
        // The namespace has no address but loopback for the machine's identity.
        testing::HeadlessDaemon::Options options{
            BEXIL_PROGRAM, BEXIL_STANDIN_PROGRAM, {}, {"--lan-address", "127.0.0.1"}};
        options.environment = {
            {"PATH", "/usr/bin:/bin"},
            {"ANTHROPIC_BASE_URL", model_->baseUrl()},
            {"ANTHROPIC_API_KEY", "sk-ant-standin"},
            {"STANDIN_OPENAI_KEY", "sk-openai-standin"},
            {"BEXIL_MODEL_RETRY_LIMIT", std::to_string(kRetryLimitSeconds)},
        };
        for (const auto& [name, value] : extra) options.environment[name] = value;
        daemon_ = std::make_unique<testing::HeadlessDaemon>(std::move(options));
        auto bin = daemon_->home() / ".local/bin";
        fs::create_directories(bin);
        for (auto name : {"claude", "codex", "gemini"}) fs::create_symlink(cliFolder() / name, bin / name);
        // Codex reaches a gateway through a model provider of its own.
        fs::create_directories(daemon_->home() / ".codex");
        std::ofstream(daemon_->home() / ".codex/config.toml")
            << "model = \"gpt-standin\"\nmodel_provider = \"standin\"\n[model_providers.standin]\n"
            << "name = \"Stand-in\"\nbase_url = \"" << model_->baseUrl() << "/v1\"\n"
            << "env_key = \"STANDIN_OPENAI_KEY\"\nwire_api = \"responses\"\n";
        fs::create_directories(work());
    }

    fs::path work() const { return daemon_->home() / "project"; }
    std::string diagnostics() const {
        return daemon_->logs() + "\nmodel API stand-in:\n" + model_->errorText().substr(0, 4000);
    }

    // Creates a session of the engine with its first prompt; the session id.
    std::string create(const std::string& prompt, const std::string& mode = "safe") {
        WSPacket packet(
            WSAction::engineCreate,
            WSPacket::Payload{
                {"path", "~/project"}, {"engineType", GetParam()}, {"permissionMode", mode}, {"message", prompt}});
        auto reply = testing::request(*phone_, packet, kStep);
        if (!reply || reply->action() != WSAction::engineCreate) return {};
        return std::string(reply->value("sessionId").value_or(""));
    }

    // The session's packets up to and with the first of `until`.
    std::vector<WSPacket> until(const std::string& id, std::initializer_list<WSAction> stops,
                                std::chrono::milliseconds limit = kStep) {
        std::vector<WSPacket> seen;
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return seen;
            auto packet = phone_->readPacket(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
            if (!packet) return seen;
            if (packet->value("sessionId") != id) continue;
            seen.push_back(*packet);
            for (auto stop : stops)
                if (packet->action() == stop) return seen;
        }
    }

    // Starts the daemon made last and runs one plain turn, which completes
    // with the model's text.
    void startAndRunAPlainTurn() {
        daemon_->start();
        phone_ = daemon_->lanPhone();
        auto id = create("Say hello");
        ASSERT_FALSE(id.empty()) << diagnostics();
        auto packets = until(id, {WSAction::engineComplete, WSAction::engineError});
        ASSERT_TRUE(last(packets, WSAction::engineComplete))
            << (packets.empty() ? std::string() : packets.back().encode()) << outputText(packets) << diagnostics();
        EXPECT_NE(outputText(packets).find(ModelApiStandin::kTextAnswer), std::string::npos) << outputText(packets);
    }

    // Answers the permission request `ask` with the option the phone shows
    // for allowing once.
    void allowOnce(const std::string& id, const WSPacket& ask) {
        std::string allow = "Allow";
        auto questions = json::parse(*ask.value("questions"));
        if (auto* options = questions.at(0).as_object().if_contains("options"))
            for (auto& option : options->as_array()) {
                std::string label(option.is_string() ? option.as_string() : option.at("label").as_string());
                if (label.find("Allow") != std::string::npos) {
                    allow = label;
                    break;
                }
            }
        phone_->sendPacket(
            WSPacket(WSAction::engineUserResponse,
                     WSPacket::Payload{{"sessionId", id},
                                       {"answer", allow},
                                       {"engineType", GetParam()},
                                       {"permissionRequestId", std::string(*ask.value("permissionRequestId"))}}));
    }

    static std::string outputText(const std::vector<WSPacket>& packets) {
        std::string text;
        for (auto& p : packets)
            if (p.action() == WSAction::engineOutput || p.action() == WSAction::claudeOutput)
                text += std::string(p.value("output").value_or("")) + "\n";
        return text;
    }

    // The account's agents ask before their tools; the daemon reads it at
    // its start.
    void saveSafeProfile() {
        auto saved = daemon_->backend().send(
            "POST", "/rest/v1/profiles",
            {{"apikey", testing::HeadlessDaemon::kAnonKey},
             {"Authorization", "Bearer " + daemon_->accessToken()},
             {"Content-Type", "application/json"}},
            json::serialize(json::object{{"email", testing::HeadlessDaemon::kEmail},
                                         {"agent_permissions", json::object{{GetParam(), "safe"}}}}));
        ASSERT_EQ(saved.status / 100, 2) << saved.body;
    }

    // Has the wizard build a project in ~/code/<name> with the prompt; the
    // build session's id (empty when it failed). The session's packets may
    // come before the answer: they are left in `early`.
    std::string startWizard(const std::string& name, const std::string& prompt, std::vector<WSPacket>& early) {
        json::object config{{"projectName", name},
                            {"projectDescription", "a tool run"},
                            {"language", "Shell"},
                            {"framework", "none"},
                            {"dependencies", json::array{}},
                            {"stack", "web"},
                            {"suggestedPath", "~/code/" + name},
                            {"initialPrompt", prompt}};
        WSPacket execute(WSAction::wizardExecute, WSPacket::Payload{{"config", json::serialize(config)},
                                                                    {"engineType", GetParam()},
                                                                    {"machineId", daemon_->machineId()}});
        phone_->sendPacket(execute);
        std::optional<WSPacket> result;
        std::string id;
        while (!result) {
            auto packet = phone_->readPacket(kStep);
            if (!packet) break;
            if (packet->id() == execute.id())
                result = *packet;
            else if (packet->action() == WSAction::engineCreate)
                id = std::string(packet->value("sessionId").value_or(""));
            else
                early.push_back(*packet);
        }
        EXPECT_TRUE(result) << diagnostics();
        if (!result) return {};
        EXPECT_EQ(result->value("success"), "true") << result->encode() << diagnostics();
        return result->value("success") == "true" ? id : std::string();
    }

    static const WSPacket* last(const std::vector<WSPacket>& packets, WSAction action) {
        return !packets.empty() && packets.back().action() == action ? &packets.back() : nullptr;
    }

    std::unique_ptr<ModelApiStandin> model_;
    std::unique_ptr<testing::HeadlessDaemon> daemon_;
    std::unique_ptr<testing::TlsWsClient> phone_;
};

TEST_P(RealAgentsOverLanTest, APlainTurnBringsTheModelsTextAndCompletes) {
    auto id = create("Say hello");
    ASSERT_FALSE(id.empty()) << diagnostics();
    auto packets = until(id, {WSAction::engineComplete});
    auto* done = last(packets, WSAction::engineComplete);
    ASSERT_TRUE(done) << outputText(packets) << diagnostics();
    EXPECT_NE(outputText(packets).find(ModelApiStandin::kTextAnswer), std::string::npos) << outputText(packets);
    EXPECT_EQ(outputText(packets).find("\xE2\x9D\x8C"), std::string::npos) << outputText(packets);
}

TEST_P(RealAgentsOverLanTest, AToolTurnAsksThePhoneAndRunsTheToolOnceAllowed) {
    auto id = create("BEXIL-TOOL: echo ran >> tool-ran.txt");
    ASSERT_FALSE(id.empty()) << diagnostics();
    auto packets = until(id, {WSAction::engineAskUser, WSAction::engineComplete});
    auto* ask = last(packets, WSAction::engineAskUser);
    ASSERT_TRUE(ask) << outputText(packets) << diagnostics();
    EXPECT_EQ(ask->value("isPermission"), "true");
    auto requestId = ask->value("permissionRequestId");
    ASSERT_TRUE(requestId) << ask->encode();
    EXPECT_FALSE(fs::exists(work() / "tool-ran.txt"));

    allowOnce(id, *ask);
    auto after = until(id, {WSAction::engineComplete});
    ASSERT_TRUE(last(after, WSAction::engineComplete)) << outputText(after) << diagnostics();
    EXPECT_EQ(readFile(work() / "tool-ran.txt"), "ran\n");
    EXPECT_NE(outputText(after).find(ModelApiStandin::kAfterToolAnswer), std::string::npos) << outputText(after);
    // The tool run shows as a line of its own; Codex shows only its approval.
    if (GetParam() != "codex") {
        EXPECT_NE((outputText(packets) + outputText(after)).find("\xF0\x9F\x94\xA7 "), std::string::npos)
            << outputText(packets) << outputText(after);
    }
}

// A model API that refuses the request is not retried: the turn ends at once
// as a failure with the API's own reason, as a person reads it, once.
TEST_P(RealAgentsOverLanTest, ARefusingModelApiEndsTheTurnWithTheApisOwnReasonOnce) {
    auto id = create("BEXIL-REFUSE please");
    ASSERT_FALSE(id.empty()) << diagnostics();
    auto packets = until(id, {WSAction::engineError, WSAction::engineComplete});
    // A failed turn reaches the phone as a failure.
    auto* done = last(packets, WSAction::engineError);
    ASSERT_TRUE(done) << outputText(packets) << diagnostics();
    std::string message(done->value("message").value_or(""));
    EXPECT_NE(message.find(ModelApiStandin::kRefusal), std::string::npos) << message;
    EXPECT_EQ(message.find('{'), std::string::npos) << message;
    EXPECT_EQ(outputText(packets).find(ModelApiStandin::kRefusal), std::string::npos) << outputText(packets);
    // Nor does a second end follow.
    auto later = until(id, {WSAction::engineComplete, WSAction::engineError}, bexil::testing::scaled(3s));
    EXPECT_FALSE(last(later, WSAction::engineComplete) || last(later, WSAction::engineError)) << later.back().encode();
}

TEST_P(RealAgentsOverLanTest, AFailingModelApiIsReportedWhileRetryingAndEndsTheTurnAsAFailure) {
    auto started = std::chrono::steady_clock::now();
    auto id = create("BEXIL-FAIL please");
    ASSERT_FALSE(id.empty()) << diagnostics();
    auto packets = until(id, {WSAction::engineError, WSAction::engineComplete});
    auto* done = last(packets, WSAction::engineError);
    ASSERT_TRUE(done) << outputText(packets) << diagnostics();
    auto elapsed = std::chrono::steady_clock::now() - started;

    // The phone heard about the retries before the end.
    ASSERT_GE(packets.size(), 2u);
    EXPECT_NE(outputText(packets).find("etry"), std::string::npos) << outputText(packets);
    // The completion carries the failure, and the failure is not also an
    // output line of its own.
    std::string message(done->value("message").value_or(""));
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(outputText(packets).find(message), std::string::npos) << message << "\n" << outputText(packets);
    EXPECT_EQ(outputText(packets).find(ModelApiStandin::kTextAnswer), std::string::npos);
    // Ended by the daemon's bound, not by the CLI's own minutes of retries.
    EXPECT_LT(elapsed, std::chrono::seconds(kRetryLimitSeconds) + kStep) << message;
}

// The key only where Gemini CLI itself reads it, not in the daemon's
// environment: the daemon still finds a sign-in, and the CLI uses it.
TEST_P(RealAgentsOverLanTest, GeminiRunsATurnWithItsKeyOnlyInItsOwnEnvFile) {
    if (GetParam() != "gemini") GTEST_SKIP() << "Gemini CLI's own sign-in file";
    makeDaemon({});
    std::string env;
    for (const auto& [name, value] : geminiVariables()) env += name + "=" + value + "\n";
    fs::create_directories(daemon_->home() / ".gemini");
    std::ofstream(daemon_->home() / ".gemini/.env") << env;
    startAndRunAPlainTurn();
}

// The wizard's build session in the account's safe mode: the agent's first
// approval reaches the phone, and the phone's answer lets the turn go on.
TEST_P(RealAgentsOverLanTest, ASafeWizardBuildSessionAsksThePhoneAndGoesOnOnceAllowed) {
    makeDaemon(geminiVariables());
    saveSafeProfile();
    daemon_->start();
    phone_ = daemon_->lanPhone();

    std::vector<WSPacket> early;
    auto id = startWizard("tooled", "BEXIL-TOOL: echo ran >> tool-ran.txt", early);
    ASSERT_FALSE(id.empty());

    auto folder = daemon_->home() / "code/tooled";
    const WSPacket* ask = nullptr;
    std::vector<WSPacket> packets;
    for (auto& packet : early)
        if (packet.value("sessionId") == id && !ask) {
            packets.push_back(packet);
            if (packet.action() == WSAction::engineAskUser) ask = &packet;
        }
    if (!ask) {
        packets = until(id, {WSAction::engineAskUser, WSAction::engineComplete, WSAction::engineError});
        ask = last(packets, WSAction::engineAskUser);
    }
    ASSERT_TRUE(ask) << outputText(packets) << diagnostics();
    EXPECT_EQ(ask->value("isPermission"), "true");
    EXPECT_EQ(ask->value("engineType"), GetParam());
    EXPECT_FALSE(fs::exists(folder / "tool-ran.txt"));

    allowOnce(id, *ask);
    auto after = until(id, {WSAction::engineComplete, WSAction::engineError});
    ASSERT_TRUE(last(after, WSAction::engineComplete)) << outputText(after) << diagnostics();
    EXPECT_EQ(readFile(folder / "tool-ran.txt"), "ran\n");

    // The phone's next prompt reaches the same session, which answers it
    // (the stand-in answers from the whole conversation, so Gemini's may ask
    // for the tool again).
    phone_->sendPacket(
        WSPacket(WSAction::engineMessage,
                 WSPacket::Payload{{"sessionId", id}, {"message", "Say hello"}, {"engineType", GetParam()}}));
    auto next = until(id, {WSAction::engineComplete, WSAction::engineAskUser, WSAction::engineError});
    EXPECT_TRUE(last(next, WSAction::engineComplete) || last(next, WSAction::engineAskUser))
        << outputText(next) << diagnostics();
}

// Claude's own question tool, in a session made each way a phone makes one:
// the phone is asked the question once, and its answer reaches the model as
// the answer to that question, in the same turn.
TEST_P(RealAgentsOverLanTest, ClaudesQuestionIsAnsweredByThePhoneInEverySessionKind) {
    if (GetParam() != "claude") GTEST_SKIP() << "Claude Code's question tool";
    makeDaemon({});
    saveSafeProfile();
    daemon_->start();
    phone_ = daemon_->lanPhone();
    const std::string prompt = "BEXIL-ASK pick a colour";

    struct Case {
        std::string madeBy;
        WSAction ask, answer, complete, failure;
    };
    for (const auto& c : std::vector<Case>{
             {"engine:create", WSAction::engineAskUser, WSAction::engineUserResponse, WSAction::engineComplete,
              WSAction::engineError},
             {"claude:create", WSAction::claudeAskUser, WSAction::claudeUserResponse, WSAction::claudeComplete,
              WSAction::engineError},
             {"wizard", WSAction::engineAskUser, WSAction::engineUserResponse, WSAction::engineComplete,
              WSAction::engineError},
         }) {
        SCOPED_TRACE(c.madeBy);
        std::string id;
        std::vector<WSPacket> packets;
        if (c.madeBy == "engine:create") {
            id = create(prompt);
        } else if (c.madeBy == "claude:create") {
            WSPacket packet(WSAction::claudeCreate,
                            WSPacket::Payload{{"path", "~/project"}, {"permissionMode", "safe"}, {"message", prompt}});
            auto reply = testing::request(*phone_, packet, kStep);
            if (reply && reply->action() == WSAction::claudeCreate)
                id = std::string(reply->value("sessionId").value_or(""));
        } else {
            std::vector<WSPacket> early;
            id = startWizard("asking", prompt, early);
            for (auto& packet : early)
                if (packet.value("sessionId") == id) packets.push_back(packet);
        }
        ASSERT_FALSE(id.empty()) << diagnostics();
        if (!last(packets, c.ask)) {
            auto more = until(id, {c.ask, c.complete, c.failure});
            packets.insert(packets.end(), more.begin(), more.end());
        }
        auto* ask = last(packets, c.ask);
        ASSERT_TRUE(ask) << outputText(packets) << diagnostics();
        EXPECT_FALSE(ask->value("isPermission")) << ask->encode();
        auto questions = json::parse(std::string(ask->value("questions").value_or("[]")));
        ASSERT_EQ(questions.as_array().size(), 1u) << ask->encode();
        EXPECT_EQ(questions.at(0).at("question"), "Which colour should the button be?");
        EXPECT_EQ(questions.at(0).at("options"), (json::array{"Red", "Blue"}));

        WSPacket::Payload answer{{"sessionId", id}, {"answer", "Red"}};
        if (c.answer == WSAction::engineUserResponse) answer["engineType"] = "claude";
        phone_->sendPacket(WSPacket(c.answer, answer));
        auto after = until(id, {c.ask, c.complete, c.failure});
        // Nothing more is asked: the question's own permission is its answer.
        auto* done = last(after, c.complete);
        ASSERT_TRUE(done) << (after.empty() ? std::string() : after.back().encode()) << outputText(after)
                          << diagnostics();
        auto text = outputText(after) + std::string(done->value("message").value_or(""));
        EXPECT_NE(text.find("\"Which colour should the button be?\"=\"Red\""), std::string::npos) << text;
    }
}

// The key only in the login shell's profile, which a desktop session does
// not source: the daemon reads it as a terminal would, and never logs it.
TEST_P(RealAgentsOverLanTest, GeminiRunsATurnWithItsKeyOnlyInTheLoginProfile) {
    if (GetParam() != "gemini") GTEST_SKIP() << "Gemini CLI's sign-in";
    const std::string key = "gemini-profile-key-5d1c";
    makeDaemon({{"GOOGLE_GEMINI_BASE_URL", model_->baseUrl()}, {"SHELL", "/bin/bash"}});
    // What the profile prints comes before the environment it leaves.
    std::ofstream(daemon_->home() / ".bash_profile") << "echo Welcome back=yes\nexport GEMINI_API_KEY=" << key << "\n";
    startAndRunAPlainTurn();
    EXPECT_EQ(daemon_->logs().find(key), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, RealAgentsOverLanTest, ::testing::Values("claude", "codex", "gemini"),
                         [](const auto& info) { return info.param; });

// Claude Code refuses to skip its permission prompts for root: the phone
// hears why, not only that the session ended; a prompt to the dead session
// is answered with an error.
TEST(RealClaudeOverLanTest, ACliThatRefusesToStartTellsThePhoneWhy) {
    if (!fs::exists(cliFolder() / "claude")) GTEST_SKIP() << "scripts/setup installs the agent CLIs";
    if (::geteuid() != 0) GTEST_SKIP() << "needs a root run, as CI is";
    ModelApiStandin model;
    testing::HeadlessDaemon daemon(
        {BEXIL_PROGRAM,
         BEXIL_STANDIN_PROGRAM,
         {{"PATH", "/usr/bin:/bin"}, {"ANTHROPIC_BASE_URL", model.baseUrl()}, {"ANTHROPIC_API_KEY", "sk-ant-standin"}},
         {"--lan-address", "127.0.0.1"}});
    fs::create_directories(daemon.home() / ".local/bin");
    fs::create_symlink(cliFolder() / "claude", daemon.home() / ".local/bin/claude");
    fs::create_directories(daemon.home() / "project");
    daemon.start();
    auto phone = daemon.lanPhone();

    WSPacket packet(WSAction::engineCreate, WSPacket::Payload{{"path", "~/project"},
                                                              {"engineType", "claude"},
                                                              {"permissionMode", "dangerous"},
                                                              {"message", "Say hello"}});
    auto reply = testing::request(*phone, packet, kStep);
    ASSERT_TRUE(reply) << daemon.logs();
    std::string id(reply->value("sessionId").value_or(""));
    std::optional<WSPacket> done;
    for (int i = 0; i < 50 && !done; ++i) {
        auto next = testing::readAction(*phone, WSAction::engineError, kStep);
        if (!next) break;
        if (next->value("sessionId") == id) done = next;
    }
    ASSERT_TRUE(done) << daemon.logs();
    EXPECT_NE(done->value("message").value_or("").find("root"), std::string::npos) << done->encode();

    phone->sendPacket(
        WSPacket(WSAction::engineMessage,
                 WSPacket::Payload{{"sessionId", id}, {"message", "are you there"}, {"engineType", "claude"}}));
    std::optional<WSPacket> answer;
    for (int i = 0; i < 50 && !answer; ++i) {
        auto next = testing::readAction(*phone, WSAction::engineError, bexil::testing::scaled(20s));
        if (!next) break;
        if (next->value("sessionId") == id) answer = next;
    }
    ASSERT_TRUE(answer) << daemon.logs();
    EXPECT_FALSE(answer->value("error").value_or("").empty()) << answer->encode();
}

// Whether a process below the daemon runs a command line holding `word`.
std::set<int> processesRunning(int daemonPid, const std::string& word) {
    std::set<int> found;
    for (int pid : testing::descendantsOf(daemonPid)) {
        if (testing::processGone(pid)) continue;
        auto commandLine = readFile(fs::path("/proc") / std::to_string(pid) / "cmdline");
        if (commandLine.find(word) != std::string::npos) found.insert(pid);
    }
    return found;
}

// A session made by "claude:create" is the one "engine:interrupt" and
// "engine:close" reach: the interrupt stops its turn, the close ends its CLI.
TEST(RealClaudeOverLanTest, ASessionOfClaudeCreateIsInterruptedAndClosedByTheEnginePackets) {
    if (!fs::exists(cliFolder() / "claude")) GTEST_SKIP() << "scripts/setup installs the agent CLIs";
    ModelApiStandin model;
    testing::HeadlessDaemon daemon(
        {BEXIL_PROGRAM,
         BEXIL_STANDIN_PROGRAM,
         {{"PATH", "/usr/bin:/bin"}, {"ANTHROPIC_BASE_URL", model.baseUrl()}, {"ANTHROPIC_API_KEY", "sk-ant-standin"}},
         {"--lan-address", "127.0.0.1"}});
    fs::create_directories(daemon.home() / ".local/bin");
    fs::create_symlink(cliFolder() / "claude", daemon.home() / ".local/bin/claude");
    fs::create_directories(daemon.home() / "project");
    daemon.start();
    auto phone = daemon.lanPhone();

    WSPacket create(WSAction::claudeCreate, WSPacket::Payload{{"path", "~/project"},
                                                              {"permissionMode", "safe"},
                                                              {"message", "BEXIL-HANG until interrupted"}});
    auto reply = testing::request(*phone, create, kStep);
    ASSERT_TRUE(reply) << daemon.logs();
    ASSERT_EQ(reply->action(), WSAction::claudeCreate) << reply->encode();
    std::string id(reply->value("sessionId").value_or(""));
    // The turn waits on a model that never answers.
    ASSERT_TRUE(testing::eventually([&] { return !model.requests().empty(); }, kStep)) << daemon.logs();
    auto clis = processesRunning(daemon.pid(), "claude");
    ASSERT_FALSE(clis.empty()) << daemon.logs();

    phone->sendPacket(WSPacket(WSAction::engineInterrupt, WSPacket::Payload{{"sessionId", id}}));
    std::optional<WSPacket> ended;
    for (int i = 0; i < 50 && !ended; ++i) {
        auto next = phone->readPacket(kStep);
        if (!next) break;
        if (next->value("sessionId") == id &&
            (next->action() == WSAction::claudeComplete || next->action() == WSAction::engineError))
            ended = next;
    }
    ASSERT_TRUE(ended) << daemon.logs();

    WSPacket close(WSAction::engineClose, WSPacket::Payload{{"sessionId", id}, {"engineType", "claude"}});
    auto closed = testing::request(*phone, close, kStep);
    ASSERT_TRUE(closed) << daemon.logs();
    EXPECT_EQ(closed->action(), WSAction::engineClose);
    EXPECT_TRUE(testing::eventually(
        [&] {
            for (int pid : clis)
                if (!testing::processGone(pid)) return false;
            return true;
        },
        kStep))
        << daemon.logs();
}

// Codex as a Node manager installs it: the CLI and its node side by side in
// a folder the daemon's PATH does not name. Detected there, it is launched
// with the environment its detection found it with, and runs a turn.
TEST(RealCodexOverLanTest, CodexUnderANodeManagerRunsWithTheNodeItWasFoundWith) {
    if (!fs::exists(cliFolder() / "codex")) GTEST_SKIP() << "scripts/setup installs the agent CLIs";
    ModelApiStandin model;
    // No node on the daemon's own PATH.
    testing::HeadlessDaemon daemon({BEXIL_PROGRAM,
                                    BEXIL_STANDIN_PROGRAM,
                                    {{"PATH", "/usr/sbin"}, {"STANDIN_OPENAI_KEY", "sk-openai-standin"}},
                                    {"--lan-address", "127.0.0.1"}});
    auto bin = daemon.home() / ".local/share/fnm/node-versions/v22.1.0/installation/bin";
    fs::create_directories(bin);
    fs::create_symlink(fs::canonical("/usr/bin/node"), bin / "node");
    fs::create_symlink(cliFolder() / "codex", bin / "codex");
    fs::create_directories(daemon.home() / ".codex");
    std::ofstream(daemon.home() / ".codex/config.toml")
        << "model = \"gpt-standin\"\nmodel_provider = \"standin\"\n[model_providers.standin]\n"
        << "name = \"Stand-in\"\nbase_url = \"" << model.baseUrl() << "/v1\"\n"
        << "env_key = \"STANDIN_OPENAI_KEY\"\nwire_api = \"responses\"\n";
    fs::create_directories(daemon.home() / "project");
    daemon.start();
    auto phone = daemon.lanPhone();

    WSPacket create(
        WSAction::engineCreate,
        WSPacket::Payload{
            {"path", "~/project"}, {"engineType", "codex"}, {"permissionMode", "safe"}, {"message", "Say hello"}});
    auto reply = testing::request(*phone, create, kStep);
    ASSERT_TRUE(reply) << daemon.logs();
    ASSERT_EQ(reply->action(), WSAction::engineCreate) << reply->encode() << daemon.logs();
    std::string id(reply->value("sessionId").value_or(""));
    std::string output;
    std::optional<WSPacket> done;
    for (int i = 0; i < 200 && !done; ++i) {
        auto next = phone->readPacket(kStep);
        if (!next) break;
        if (next->value("sessionId") != id) continue;
        if (next->action() == WSAction::engineOutput) output += std::string(next->value("output").value_or("")) + "\n";
        if (next->action() == WSAction::engineComplete || next->action() == WSAction::engineError) done = next;
    }
    ASSERT_TRUE(done) << output << daemon.logs();
    EXPECT_EQ(done->action(), WSAction::engineComplete) << done->encode() << output;
    EXPECT_NE(output.find(ModelApiStandin::kTextAnswer), std::string::npos) << output << daemon.logs();
    EXPECT_EQ(output.find("No such file or directory"), std::string::npos) << output;
}

}  // namespace
}  // namespace bexil
