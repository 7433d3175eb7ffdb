// A phone on the LAN works the projects of `bexil --headless`, a real
// process: real git repositories in the daemon's HOME, a fake gh and fake
// agent CLIs where this machine has none.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/HeadlessDaemon.hpp"
#include "support/RunningProgram.hpp"
#include "support/fake-agents/FakeAgentHome.hpp"
#include "support/Eventually.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::HeadlessDaemon;
using testing::readAction;
using testing::request;

class WorkspaceOverLanTest : public ::testing::Test {
protected:
    WorkspaceOverLanTest() : daemon_({BEXIL_PROGRAM, BEXIL_STANDIN_PROGRAM, {}, {}}) {
        write(".gitconfig",
              "[user]\n\tname = Test User\n\temail = test@example.test\n[init]\n\tdefaultBranch = main\n");
    }

    fs::path home() const { return daemon_.home(); }

    void write(const std::string& relative, const std::string& text) const {
        auto path = home() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::trunc) << text;
    }

    // Git as the user runs it, with the daemon's HOME (and so its identity).
    std::vector<std::string> git(const fs::path& folder, std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"-C", folder.string()});
        auto result = testing::RunningProgram::run("/usr/bin/git", arguments, daemon_.environment(), {},
                                                   bexil::testing::scaled(30s));
        EXPECT_TRUE(result.status && result.status->code == 0) << result.errorText;
        return result.lines;
    }

    WSPacket ask(testing::TlsWsClient& phone, WSAction action, WSPacket::Payload payload,
                 std::chrono::milliseconds timeout = bexil::testing::scaled(20s)) {
        WSPacket packet(action, std::move(payload));
        auto answer = request(phone, packet, timeout);
        if (!answer) {
            ADD_FAILURE() << "no answer to " << rawValue(action) << "\n" << daemon_.logs();
            return WSPacket(WSAction::error, WSPacket::Payload{});
        }
        return *answer;
    }

    // Sends "wizard:start" with the idea for Claude; the request.
    static WSPacket startWizard(testing::TlsWsClient& phone, const std::string& idea) {
        WSPacket start(WSAction::wizardStart,
                       WSPacket::Payload{{"idea", idea}, {"systemPrompt", "You plan."}, {"engineType", "claude"}});
        phone.sendPacket(start);
        return start;
    }

    // Sends "wizard:execute"; the "engine:create" and "wizard:result" that
    // answer it, up to the result.
    static std::vector<WSPacket> execute(testing::TlsWsClient& phone, const WSPacket& request,
                                         std::chrono::milliseconds timeout) {
        phone.sendPacket(request);
        std::vector<WSPacket> seen;
        for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
            auto packet = phone.readPacket(timeout);
            if (!packet) break;
            if (packet->action() == WSAction::engineCreate || packet->action() == WSAction::wizardResult)
                seen.push_back(*packet);
            if (packet->action() == WSAction::wizardResult) break;
        }
        return seen;
    }

    static std::string value(const WSPacket& packet, std::string_view key) {
        auto found = packet.value(key);
        return found ? std::string(*found) : "<absent>";
    }

    HeadlessDaemon daemon_;
    testing::FakeAgentHome fakes_;
};

TEST_F(WorkspaceOverLanTest, FindsSetsUpBrowsesAndWorksTheGitOfARepository) {
    auto shop = home() / "Projects/shop";
    write("Projects/shop/package.json",
          R"({"name":"shop","scripts":{"dev":"next dev"},"dependencies":{"next":"14.0.0","react":"18.0.0"}})");
    write("Projects/shop/src/app.js", "export const answer = 42;\n");
    write("Projects/shop/README.md", "# shop\n");
    git(shop, {"init", "-q"});
    git(shop, {"add", "-A"});
    git(shop, {"commit", "-q", "-m", "initial commit"});
    write("Projects/shop/src/cart.js", "export const cart = [];\n");
    git(shop, {"add", "-A"});
    git(shop, {"commit", "-q", "-m", "split a|||b in the subject"});
    git(shop, {"branch", "feature"});
    auto engine = home() / "Code/engine";
    write("Code/engine/Cargo.toml", "[package]\nname = \"engine\"\n");
    git(engine, {"init", "-q"});
    write("Projects/.hidden/x", "x");
    git(home() / "Projects/.hidden", {"init", "-q"});
    write("secret.txt", "not for the phone\n");

    daemon_.start();
    auto phone = daemon_.lanPhone();

    // The scanner finds both repositories, with their stacks, and no hidden one.
    auto scan = ask(*phone, WSAction::workspaceScanRepos, {}, bexil::testing::scaled(40s));
    ASSERT_EQ(scan.action(), WSAction::workspaceScanResult) << scan.encode();
    EXPECT_EQ(value(scan, "git_missing"), "<absent>");
    auto repos = json::parse(value(scan, "repos")).as_array();
    std::map<std::string, json::object> byName;
    for (auto& repo : repos) byName[std::string(repo.at("name").as_string())] = repo.as_object();
    ASSERT_EQ(byName.size(), 2u) << value(scan, "repos");
    EXPECT_EQ(byName["shop"].at("path").as_string(), shop.string());
    EXPECT_EQ(byName["shop"].at("stack").as_string(), "web");
    EXPECT_EQ(byName["shop"].at("currentBranch").as_string(), "main");
    EXPECT_FALSE(byName["shop"].contains("remoteUrl"));
    EXPECT_EQ(byName["engine"].at("stack").as_string(), "backend");

    // Set up, the folder is not yet a workspace; started, it is.
    const WSPacket::Payload atShop{{"path", "~/Projects/shop"}};
    auto refused = ask(*phone, WSAction::fileTree, atShop);
    EXPECT_EQ(value(refused, "error"), "Path not in workspace");
    EXPECT_EQ(value(refused, "tree"), "[]");
    auto created = ask(*phone, WSAction::workspaceCreate, {{"name", "shop"}, {"path", "~/Projects/shop"}},
                       bexil::testing::scaled(30s));
    ASSERT_EQ(created.action(), WSAction::workspaceCreate) << created.encode() << daemon_.logs();
    EXPECT_EQ(value(created, "stack"), "web");
    EXPECT_EQ(value(created, "devCommand"), "npm run dev");
    EXPECT_EQ(value(created, "status"), "ready");
    auto started =
        ask(*phone, WSAction::workspaceStart, {{"path", "~/Projects/shop"}, {"devCommand", "echo started-$((40 + 2))"}},
            bexil::testing::scaled(30s));
    ASSERT_EQ(value(started, "status"), "running") << started.encode() << daemon_.logs();
    std::string sessionId = value(started, "sessionId");
    bool sawOutput = false;
    for (auto deadline = std::chrono::steady_clock::now() + bexil::testing::scaled(20s);
         !sawOutput && std::chrono::steady_clock::now() < deadline;) {
        auto output = readAction(*phone, WSAction::terminalOutput, bexil::testing::scaled(20s));
        if (!output) break;
        sawOutput = value(*output, "sessionId") == sessionId &&
                    value(*output, "output").find("started-42") != std::string::npos;
    }
    EXPECT_TRUE(sawOutput) << daemon_.logs();
    auto listed = ask(*phone, WSAction::workspaceList, {});
    EXPECT_NE(value(listed, "sessions").find(sessionId), std::string::npos);
    EXPECT_NE(value(listed, "sessions").find(value(created, "sessionId")), std::string::npos);

    auto analysis = ask(*phone, WSAction::repoAnalyze, atShop);
    ASSERT_EQ(analysis.action(), WSAction::repoAnalysis);
    auto analysed = json::parse(value(analysis, "analysis")).as_object();
    EXPECT_EQ(analysed.at("language").as_string(), "JavaScript");
    EXPECT_EQ(analysed.at("framework").as_string(), "Next.js");
    EXPECT_EQ(analysed.at("stack").as_string(), "web");
    EXPECT_EQ(analysed.at("suggestedCommand").as_string(), "npm run dev");
    EXPECT_EQ(analysed.at("scripts").at("dev").as_string(), "next dev");

    // Files inside the workspace; nothing outside it.
    auto tree = ask(*phone, WSAction::fileTree, atShop);
    EXPECT_EQ(value(tree, "success"), "true");
    std::vector<std::string> paths;
    auto entries = json::parse(value(tree, "tree")).as_array();
    for (auto& entry : entries) paths.emplace_back(entry.at("path").as_string());
    EXPECT_EQ(paths, (std::vector<std::string>{"README.md", "package.json", "src", "src/app.js", "src/cart.js"}));
    auto read = ask(*phone, WSAction::fileRead, {{"path", "~/Projects/shop"}, {"file", "src/app.js"}});
    EXPECT_EQ(value(read, "content"), "export const answer = 42;\n");
    EXPECT_EQ(value(read, "language"), "javascript");
    struct Refusal {
        WSPacket::Payload payload;
        std::string error;
    };
    for (const auto& r : std::vector<Refusal>{
             {{{"path", "~/Projects/shop"}, {"file", "../../secret.txt"}}, "Invalid path"},
             {{{"path", "~/Projects/shop"}, {"file", (home() / "secret.txt").string()}}, "Invalid path"},
             {{{"path", "~"}, {"file", "secret.txt"}}, "Path not in a registered workspace"},
         }) {
        auto answer = ask(*phone, WSAction::fileRead, r.payload);
        EXPECT_EQ(value(answer, "success"), "false");
        EXPECT_EQ(value(answer, "error"), r.error);
        EXPECT_EQ(value(answer, "content"), "<absent>");
    }

    // History with the subjects exactly as committed.
    auto history = ask(*phone, WSAction::gitHistory, atShop);
    auto commits = json::parse(value(history, "commits")).as_array();
    ASSERT_EQ(commits.size(), 2u) << value(history, "commits");
    EXPECT_EQ(commits[0].at("message").as_string(), "split a|||b in the subject");
    EXPECT_EQ(commits[1].at("message").as_string(), "initial commit");
    EXPECT_EQ(commits[0].at("author").as_string(), "Test User");
    EXPECT_EQ(commits[0].at("hash").as_string().size(), 40u);

    // A change, its diff, and the commit that saves it.
    write("Projects/shop/README.md", "# shop\nnow with a cart\n");
    auto diff = ask(*phone, WSAction::gitDiff, atShop);
    EXPECT_EQ(value(diff, "status"), " M README.md");
    EXPECT_NE(value(diff, "diff").find("+now with a cart"), std::string::npos);
    auto fileDiff = ask(*phone, WSAction::gitFileDiff, {{"path", "~/Projects/shop"}, {"file", "README.md"}});
    EXPECT_NE(value(fileDiff, "diff").find("@@ -1 +1,2 @@"), std::string::npos) << fileDiff.encode();
    auto checkpoint = ask(*phone, WSAction::gitCheckpoint, {{"path", "~/Projects/shop"}, {"message", "cart notes"}});
    EXPECT_EQ(value(checkpoint, "success"), "true") << checkpoint.encode();
    EXPECT_EQ(value(checkpoint, "filesChanged"), "1");
    auto subject = git(shop, {"log", "-1", "--format=%s"});
    ASSERT_EQ(subject.size(), 1u);
    EXPECT_EQ(subject[0], value(checkpoint, "message"));
    EXPECT_TRUE(subject[0].starts_with("checkpoint: cart notes [")) << subject[0];

    // Branches, a checkout, and one that fails.
    auto branches = ask(*phone, WSAction::gitBranches, atShop);
    EXPECT_EQ(value(branches, "current"), "main");
    EXPECT_EQ(json::parse(value(branches, "branches")), json::parse(R"(["feature","main"])"));
    auto checkout = ask(*phone, WSAction::gitCheckout, {{"path", "~/Projects/shop"}, {"branch", "feature"}});
    EXPECT_EQ(value(checkout, "success"), "true") << checkout.encode();
    EXPECT_EQ(git(shop, {"rev-parse", "--abbrev-ref", "HEAD"}), std::vector<std::string>{"feature"});
    auto failed = ask(*phone, WSAction::gitCheckout, {{"path", "~/Projects/shop"}, {"branch", "no-such-branch"}});
    EXPECT_EQ(failed.action(), WSAction::gitCheckoutResult);
    EXPECT_EQ(value(failed, "success"), "false");
    EXPECT_NE(value(failed, "error").find("no-such-branch"), std::string::npos) << failed.encode();
    EXPECT_EQ(git(shop, {"rev-parse", "--abbrev-ref", "HEAD"}), std::vector<std::string>{"feature"});
    auto option = ask(*phone, WSAction::gitCheckout, {{"path", "~/Projects/shop"}, {"branch", "-f"}});
    EXPECT_EQ(value(option, "error"), "Invalid branch name");

    // Git outside every workspace is refused under the request's result action.
    auto outside = ask(*phone, WSAction::gitBranches, {{"path", "~/Code/engine"}});
    EXPECT_EQ(outside.action(), WSAction::gitBranchesResult);
    EXPECT_EQ(value(outside, "error"), "Path not in workspace");

    // A pull that cannot reach its remote fails at once, and the token in the
    // remote's URL never reaches the phone.
    git(shop, {"remote", "add", "origin", "http://me:tok3n@127.0.0.1:1/shop.git"});
    git(shop, {"config", "branch.feature.remote", "origin"});
    git(shop, {"config", "branch.feature.merge", "refs/heads/main"});
    auto pull = ask(*phone, WSAction::gitPull, atShop, bexil::testing::scaled(60s));
    EXPECT_EQ(value(pull, "success"), "false") << pull.encode();
    EXPECT_NE(value(pull, "output"), "");
    EXPECT_EQ(pull.encode().find("tok3n"), std::string::npos) << pull.encode();

    auto stopped = ask(*phone, WSAction::workspaceStop, {{"sessionId", sessionId}});
    EXPECT_EQ(value(stopped, "status"), "idle");
    auto after = ask(*phone, WSAction::workspaceList, {});
    EXPECT_EQ(value(after, "sessions").find(sessionId), std::string::npos);
}

TEST_F(WorkspaceOverLanTest, WizardPlansThenCreatesTheProjectWithItsBuildSession) {
    // One fake claude serves both sessions: the planning idea and the build
    // prompt each get their own answer.
    auto claude = fakes_.install((home() / ".local/bin/claude").string(), json::parse(R"({"steps": [
        {"serve": true}],
      "rules": [
        {"when": "make me a shop", "emit": [
          {"type": "assistant", "message": {"content": [{"type": "text", "text": "Plan: a small shop"}]}},
          {"type": "result", "result": "planned"}]},
        {"when": "Build the shop", "emit": [
          {"type": "assistant", "message": {"model": "claude-x", "usage": {"input_tokens": 3, "output_tokens": 4},
                                           "content": [{"type": "text", "text": "Scaffolding."}]}},
          {"type": "result", "result": "Project ready"}]}]})"));
    auto gh = fakes_.install((home() / ".local/bin/gh").string(), json::parse(R"({"exit": 0})"));
    daemon_.start();
    auto phone = daemon_.lanPhone();

    auto start = startWizard(*phone, "make me a shop");
    auto detected = readAction(*phone, WSAction::wizardGhDetected, bexil::testing::scaled(20s));
    ASSERT_TRUE(detected) << daemon_.logs();
    EXPECT_EQ(value(*detected, "available"), "true");
    EXPECT_NE(detected->id(), start.id());
    auto planned = readAction(*phone, WSAction::wizardResponse, bexil::testing::scaled(30s));
    ASSERT_TRUE(planned) << daemon_.logs();
    EXPECT_EQ(planned->id(), start.id());
    EXPECT_NE(value(*planned, "response").find("Plan: a small shop"), std::string::npos) << planned->encode();

    json::object config{
        {"projectName", "shop2"},          {"projectDescription", "a shop"},     {"language", "TypeScript"},
        {"framework", "Next.js"},          {"dependencies", json::array{"zod"}}, {"stack", "web"},
        {"suggestedPath", "~/code/shop2"}, {"initialPrompt", "Build the shop"}};
    WSPacket wizardExecute(WSAction::wizardExecute, WSPacket::Payload{{"config", json::serialize(config)},
                                                                      {"engineType", "claude"},
                                                                      {"machineId", daemon_.machineId()},
                                                                      {"createGitHub", "true"}});
    auto seen = execute(*phone, wizardExecute, bexil::testing::scaled(30s));
    ASSERT_EQ(seen.size(), 2u) << daemon_.logs();
    EXPECT_EQ(seen[0].action(), WSAction::engineCreate);
    EXPECT_NE(seen[0].id(), wizardExecute.id());
    EXPECT_EQ(value(seen[0], "engineType"), "claude");
    EXPECT_EQ(seen[1].id(), wizardExecute.id());
    ASSERT_EQ(value(seen[1], "success"), "true") << seen[1].encode() << daemon_.logs();
    std::string sessionId = value(seen[0], "sessionId");
    std::string workspaceId = value(seen[1], "workspaceId");
    EXPECT_EQ(value(seen[0], "workspaceId"), workspaceId);

    auto folder = home() / "code/shop2";
    EXPECT_TRUE(fs::is_directory(folder / ".git"));
    EXPECT_EQ(gh.argv(), (std::vector<std::string>{gh.path().string(), "repo", "create", "--private", "--source=.",
                                                   "--remote=origin", "--", "shop2"}));
    EXPECT_EQ(fs::path(gh.workingDirectory()), folder);
    auto rows = daemon_.rows("/rest/v1/workspaces?select=*");
    ASSERT_EQ(rows.size(), 1u);
    std::string rowId(rows[0].at("id").as_string());
    std::transform(rowId.begin(), rowId.end(), rowId.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(rowId, workspaceId);
    EXPECT_EQ(rows[0].at("local_path").as_string(), "~/code/shop2");
    EXPECT_EQ(rows[0].at("ai_context").as_string(), "Build the shop");

    // The build session's events arrive as agent-session packets.
    auto output = readAction(*phone, WSAction::engineOutput, bexil::testing::scaled(30s));
    ASSERT_TRUE(output) << daemon_.logs();
    auto complete = readAction(*phone, WSAction::engineComplete, bexil::testing::scaled(30s));
    ASSERT_TRUE(complete) << daemon_.logs();
    EXPECT_EQ(value(*complete, "sessionId"), sessionId);
    EXPECT_EQ(value(*complete, "message"), "Project ready");
    EXPECT_EQ(value(*complete, "engineType"), "claude");
    EXPECT_EQ(fs::path(claude.workingDirectory()), folder);

    auto tasks = daemon_.rows("/rest/v1/agent_tasks?select=*");
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].at("tab_id").as_string(), "wizard-" + sessionId.substr(0, 8));
    EXPECT_EQ(tasks[0].at("description").as_string(), "Build the shop");

    // The workspace list answers, then replays the session's last event.
    WSPacket list(WSAction::workspaceList, WSPacket::Payload{});
    auto listed = request(*phone, list, bexil::testing::scaled(20s));
    ASSERT_TRUE(listed);
    auto replayed = readAction(*phone, WSAction::engineComplete, bexil::testing::scaled(20s));
    ASSERT_TRUE(replayed);
    EXPECT_EQ(replayed->id(), complete->id());
    EXPECT_EQ(value(*replayed, "message"), "Project ready");

    // The log tells the steps in their order.
    std::string logs;
    std::vector<std::string> steps = {
        "wizardStart: engine=", "wizardExecute: creating project 'shop2' at " + folder.string(),
        "wizardExecute: git init: ok", "wizardExecute: gh repo create: ok",
        "wizardExecute: workspace created: " + workspaceId};
    ASSERT_TRUE(daemon_.program().waitForErrorText(steps.back())) << daemon_.logs();
    logs = daemon_.program().errorText();
    std::size_t at = 0;
    for (const auto& step : steps) {
        auto found = logs.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << "\n" << logs;
        at = found;
    }
}

TEST_F(WorkspaceOverLanTest, AWizardWhoseAgentCannotStartSaysSoWithTheReason) {
    // No Claude CLI anywhere: every start fails.
    daemon_.start();
    auto phone = daemon_.lanPhone();

    auto start = startWizard(*phone, "make me a shop");
    ASSERT_TRUE(readAction(*phone, WSAction::wizardGhDetected, 20s)) << daemon_.logs();
    auto planned = readAction(*phone, WSAction::wizardResponse, 60s);
    ASSERT_TRUE(planned) << "no answer to the plan\n" << daemon_.logs();
    EXPECT_EQ(planned->id(), start.id());
    EXPECT_EQ(value(*planned, "response"), "");
    EXPECT_NE(value(*planned, "error").find("not installed"), std::string::npos) << planned->encode();

    json::object config{{"projectName", "shop3"},
                        {"projectDescription", "a shop"},
                        {"language", "Go"},
                        {"framework", "none"},
                        {"dependencies", json::array{}},
                        {"stack", "web"},
                        {"suggestedPath", "~/code/shop3"},
                        {"initialPrompt", "Build it"}};
    WSPacket wizardExecute(WSAction::wizardExecute, WSPacket::Payload{{"config", json::serialize(config)},
                                                                      {"engineType", "claude"},
                                                                      {"machineId", daemon_.machineId()}});
    auto seen = execute(*phone, wizardExecute, 60s);
    // No session is announced, and the answer is a failure with its reason.
    ASSERT_EQ(seen.size(), 1u) << daemon_.logs();
    EXPECT_EQ(seen[0].action(), WSAction::wizardResult);
    EXPECT_EQ(seen[0].id(), wizardExecute.id());
    EXPECT_EQ(value(seen[0], "success"), "false");
    EXPECT_NE(value(seen[0], "error").find("not installed"), std::string::npos) << seen[0].encode();
    EXPECT_TRUE(daemon_.program().waitForErrorText("wizardStart error: ")) << daemon_.logs();
    EXPECT_TRUE(daemon_.program().waitForErrorText("wizardExecute error: ")) << daemon_.logs();
}

TEST_F(WorkspaceOverLanTest, TheWizardFindsAGhThatOnlyTheLoginShellsPathHolds) {
    // gh where apt puts it: a system folder that only the login profile's
    // PATH names, none of the usual candidates.
    auto system = home() / "usr/bin";
    auto gh = fakes_.install((system / "gh").string(), json::parse(R"({"exit": 0})"));
    write(".profile", "PATH=\"" + system.string() + ":$PATH\"\nexport PATH\n");
    write(".bash_profile", ". \"$HOME/.profile\"\n");
    write(".zprofile", ". \"$HOME/.profile\"\n");
    daemon_.start();
    auto phone = daemon_.lanPhone();
    startWizard(*phone, "anything");
    auto detected = readAction(*phone, WSAction::wizardGhDetected, 60s);
    ASSERT_TRUE(detected) << daemon_.logs();
    EXPECT_EQ(value(*detected, "available"), "true") << daemon_.logs();
}

}  // namespace
}  // namespace bexil
