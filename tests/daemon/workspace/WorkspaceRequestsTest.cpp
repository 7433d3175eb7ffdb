#include "daemon/workspace/WorkspaceRequests.hpp"

#include <mutex>
#include <set>

#include <boost/json.hpp>

#include "GitFixture.hpp"
#include "platform/linux/FifoPrivateInput.hpp"

namespace bexil::workspace::testing {
namespace {

namespace fs = std::filesystem;
using Packets = WorkspaceRequests::Packets;

// Declines every command, as when the phone cancels the password prompt.
class DecliningSudo final : public SudoPasswordManager {
public:
    boost::asio::awaitable<void> setSendPacket(SendPacket) override { co_return; }
    boost::asio::awaitable<void> handleResponse(WSPacket) override { co_return; }
    boost::asio::awaitable<std::optional<PreparedCommand>> prepareCommand(std::string, std::string) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> handleTerminalOutput(std::string, std::string) override { co_return; }
};

class WorkspaceRequestsTest : public GitFixture {
protected:
    WorkspaceRequestsTest() {
        fs::create_directories(bin());
        host_.homeDirectory = home().string();
        host_.variables = environment();
        host_.variables["ZDOTDIR"] = home().string();
    }

    fs::path bin() const { return temp_ / "bin"; }

    std::string expand(std::string_view path) const {
        if (path == "~") return home().string();
        if (path.starts_with("~/")) return home().string() + std::string(path.substr(1));
        return std::string(path);
    }

    // A tool in the private tool folder: a shell script.
    void tool(const std::string& name, const std::string& body) {
        auto p = bin() / name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
    }

    WorkspaceRequests& requests(SudoPasswordManager* sudo = nullptr) {
        if (!requests_) {
            requests_.emplace(WorkspaceRequests::Services{
                registry_, orchestrator_, sudo ? *sudo : nullSudo_, [this](std::string_view p) { return expand(p); },
                [this](std::string folder) { registered_.push_back(std::move(folder)); }, [this] { return stored_; },
                [this] {
                    return std::make_unique<RepoScanner>(processes_, pool_.get_executor(), clock_, home().string());
                },
                nullptr,
                [this](WSPacket p, SendReceipt receipt) {
                    std::lock_guard lock(outputMutex_);
                    forwardedBytes_ += p.value("output").value_or("").size();
                    forwarded_.push_back(std::move(p));
                    if (holdReceipts_) held_.push_back(std::move(receipt));
                },
                [this](std::string line) { log_.push_back(std::move(line)); }, pool_.get_executor()});
        }
        return *requests_;
    }

    std::string forwardedOutput() {
        std::lock_guard lock(outputMutex_);
        std::string all;
        for (auto& p : forwarded_) all += std::string(p.value("output").value_or(""));
        return all;
    }

    static std::string value(const WSPacket& p, std::string_view key) {
        auto v = p.value(key);
        return v ? std::string(*v) : "<absent>";
    }

    WSPacket ask(WSAction action, WSPacket::Payload payload) {
        return WSPacket(action, std::move(payload), std::string("REQ-1"));
    }

    HostEnvironment host_;
    bexil::testing::TempFolder inputBase_{"bexil-inputs"};
    FifoPrivateInputFactory inputs_{inputBase_.path().string()};
    terminal::ShellSessionRegistry registry_{
        pool_.get_executor(), terminal::TerminalSession::Services{launcher_, inputs_, host_, pool_.get_executor()}};
    WorkspaceOrchestrator orchestrator_{
        WorkspaceOrchestrator::Dependencies{registry_,
                                            processes_,
                                            pool_.get_executor(),
                                            [this](std::string_view p) { return expand(p); },
                                            environment(),
                                            home().string(),
                                            ToolPaths{},
                                            {bin().string() + "/"}}};
    NullSudoPasswordManager nullSudo_;
    std::optional<WorkspaceRequests> requests_;
    std::vector<std::string> registered_;
    std::vector<WSPacket> stored_;
    std::vector<std::string> log_;
    std::mutex outputMutex_;
    std::vector<WSPacket> forwarded_;
    std::size_t forwardedBytes_ = 0;
    // A phone that takes nothing: the receipts of what reached it stay here.
    bool holdReceipts_ = false;
    std::vector<SendReceipt> held_;
};

TEST_F(WorkspaceRequestsTest, CreateMakesTheFolderClonesInstallsAndReportsTheStack) {
    write("package.json", R"({"scripts":{"dev":"vite"},"dependencies":{"react":"1","vite":"5"}})");
    write("package-lock.json", "{}");
    commitAll("first");
    tool("npm", "echo \"$@\" > \"$PWD/npm-ran\"");

    auto target = home() / "deep" / "new" / "app";
    auto packets = await(requests().create(
        ask(WSAction::workspaceCreate, {{"name", "app"}, {"path", "~/deep/new/app"}, {"repoUrl", repo().string()}})));
    ASSERT_EQ(packets.size(), 1u);
    const WSPacket& reply = packets[0];
    EXPECT_EQ(reply.action(), WSAction::workspaceCreate);
    EXPECT_EQ(reply.id(), "REQ-1");
    EXPECT_EQ(value(reply, "status"), "ready");
    EXPECT_EQ(value(reply, "stack"), "web");
    EXPECT_EQ(value(reply, "devCommand"), "npm run dev");
    EXPECT_TRUE(fs::exists(target / "package.json"));
    std::ifstream ran(target / "npm-ran");
    std::string args((std::istreambuf_iterator<char>(ran)), {});
    EXPECT_EQ(args, "install\n");
    // Created folders are not reachable until a start registers them.
    EXPECT_TRUE(registered_.empty());
    EXPECT_TRUE(awaitOn(io_, registry_.find(value(reply, "sessionId"))) != nullptr);
}

TEST_F(WorkspaceRequestsTest, CreateReportsAFailedInstallOrCloneAsAnError) {
    fs::create_directories(home() / "lib");
    std::ofstream(home() / "lib" / "yarn.lock") << "";
    tool("yarn", "echo 'network down' >&2; exit 3");
    auto packets =
        await(requests().create(ask(WSAction::workspaceCreate, {{"name", "lib"}, {"path", home().string() + "/lib"}})));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].action(), WSAction::error);
    EXPECT_EQ(value(packets[0], "message"), "Command '" + bin().string() + "/yarn install' failed: network down\n");

    // Only the Finder's settings file: the clone runs and git's refusal
    // comes back; the token in the URL never does.
    fs::create_directories(home() / "other");
    std::ofstream(home() / "other" / ".DS_Store") << "";
    packets = await(
        requests().create(ask(WSAction::workspaceCreate,
                              {{"name", "o"}, {"path", "~/other"}, {"repoUrl", "https://me:secret@127.0.0.1:1/x"}})));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].action(), WSAction::error);
    std::string message = value(packets[0], "message");
    EXPECT_TRUE(message.starts_with("Command '/usr/bin/git clone -- https://***@127.0.0.1:1/x")) << message;
    EXPECT_EQ(message.find("secret"), std::string::npos);

    // Any other entry: the folder is used as it is.
    std::ofstream(home() / "other" / "notes.txt") << "";
    packets = await(requests().create(
        ask(WSAction::workspaceCreate, {{"name", "o"}, {"path", "~/other"}, {"repoUrl", repo().string()}})));
    EXPECT_EQ(value(packets.at(0), "status"), "ready");
    EXPECT_EQ(value(packets.at(0), "stack"), "unknown");
    EXPECT_EQ(value(packets.at(0), "devCommand"), "");
    EXPECT_FALSE(fs::exists(home() / "other" / ".git"));

    EXPECT_TRUE(await(requests().create(ask(WSAction::workspaceCreate, {{"path", "~/x"}}))).empty());
}

TEST_F(WorkspaceRequestsTest, AnInstallThatPrintsMegabytesFailsWithItsLastWordsInOnePacket) {
    fs::create_directories(home() / "noisy");
    std::ofstream(home() / "noisy" / "yarn.lock") << "";
    tool("yarn", "head -c 3000000 /dev/zero | tr '\\0' 'x'; echo; echo 'the real reason' >&2; exit 1");
    auto packets = await(
        requests().create(ask(WSAction::workspaceCreate, {{"name", "noisy"}, {"path", home().string() + "/noisy"}})));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].action(), WSAction::error);
    std::string message = value(packets[0], "message");
    EXPECT_TRUE(message.starts_with("Command '" + bin().string() + "/yarn install' failed: "))
        << message.substr(0, 200);
    EXPECT_TRUE(message.ends_with("the real reason\n")) << message.substr(message.size() - 100);
    EXPECT_LE(message.size(), WorkspaceOrchestrator::kMaxKeptOutputBytes + 200);
}

TEST_F(WorkspaceRequestsTest, StartRegistersTheFolderAndForwardsEveryChunkOfTheCommand) {
    fs::create_directories(home() / "real");
    fs::create_directory_symlink(home() / "real", home() / "link");
    auto packets = await(requests().start(
        ask(WSAction::workspaceStart, {{"path", "~/link"}, {"devCommand", "echo first; echo second"}})));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(value(packets[0], "status"), "running");
    std::string id = value(packets[0], "sessionId");
    EXPECT_EQ(registered_, std::vector<std::string>{fs::canonical(home() / "real").string()});
    EXPECT_TRUE(bexil::testing::runUntil(io_, [&] { return forwardedOutput().find("second") != std::string::npos; }));
    std::string output = forwardedOutput();
    EXPECT_LT(output.find("first"), output.find("second"));
    {
        std::lock_guard lock(outputMutex_);
        EXPECT_EQ(value(forwarded_.at(0), "sessionId"), id);
        EXPECT_EQ(forwarded_[0].action(), WSAction::terminalOutput);
        EXPECT_NE(forwarded_[0].id(), "REQ-1");
    }

    auto listed = await(requests().list("phone", ask(WSAction::workspaceList, {})));
    EXPECT_EQ(value(listed.at(0), "sessions"), id);
    for (int i = 0; i < 2; ++i) {
        auto stopped = await(requests().stop(ask(WSAction::workspaceStop, {{"sessionId", id}})));
        EXPECT_EQ(value(stopped.at(0), "status"), "idle");
        EXPECT_EQ(value(stopped.at(0), "sessionId"), id);
    }
    listed = await(requests().list("phone", ask(WSAction::workspaceList, {})));
    EXPECT_EQ(value(listed.at(0), "sessions"), "");
}

TEST_F(WorkspaceRequestsTest, StartedCommandPrintingFlatOutWaitsForAPhoneThatTakesNothing) {
    holdReceipts_ = true;
    fs::create_directories(home() / "flood");
    auto packets =
        await(requests().start(ask(WSAction::workspaceStart, {{"path", "~/flood"}, {"devCommand", "yes flood"}})));
    ASSERT_EQ(value(packets.at(0), "status"), "running");
    auto forwarded = [&] {
        std::lock_guard lock(outputMutex_);
        return forwardedBytes_;
    };
    ASSERT_TRUE(
        bexil::testing::runUntil(io_, [&] { return forwarded() >= terminal::TerminalSession::kOutputWindowBytes; }));
    // The shell's pipe is no longer read: what reaches the phone stops a
    // pipe's worth past the window, however long `yes` would go on.
    std::size_t seen = 0;
    int unchanged = 0;
    bexil::testing::runUntil(io_, [&] {
        std::size_t now = forwarded();
        unchanged = now == seen ? unchanged + 1 : 0;
        seen = now;
        return unchanged >= 30;
    });
    EXPECT_LT(forwarded(), terminal::TerminalSession::kOutputWindowBytes + 1024 * 1024);

    // Once the phone has taken it all, the rest flows again.
    std::size_t before = forwarded();
    {
        std::lock_guard lock(outputMutex_);
        holdReceipts_ = false;
        held_.clear();
    }
    EXPECT_TRUE(bexil::testing::runUntil(io_, [&] { return forwarded() > before + 4 * 1024 * 1024; }));
    auto id = value(packets.at(0), "sessionId");
    await(requests().stop(ask(WSAction::workspaceStop, {{"sessionId", id}})));
}

TEST_F(WorkspaceRequestsTest, StartWithoutACommandTypesTheSuggestionOrNothing) {
    fs::create_directories(home() / "made");
    std::ofstream(home() / "made" / "Makefile") << "all:\n\t@echo built-by-make\n";
    auto packets = await(requests().start(ask(WSAction::workspaceStart, {{"path", "~/made"}})));
    EXPECT_EQ(value(packets.at(0), "status"), "running");
    EXPECT_TRUE(
        bexil::testing::runUntil(io_, [&] { return forwardedOutput().find("built-by-make") != std::string::npos; }));

    // An empty command skips the analysis and types nothing.
    fs::create_directories(home() / "plain");
    packets = await(requests().start(ask(WSAction::workspaceStart, {{"path", "~/plain"}, {"devCommand", ""}})));
    EXPECT_EQ(value(packets.at(0), "status"), "running");
}

TEST_F(WorkspaceRequestsTest, ADeclinedPasswordOpensNoSessionButKeepsTheFolderRegistered) {
    DecliningSudo sudo;
    fs::create_directories(home() / "srv");
    auto packets =
        await(requests(&sudo).start(ask(WSAction::workspaceStart, {{"path", "~/srv"}, {"devCommand", "sudo make"}})));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].action(), WSAction::sudoResult);
    EXPECT_EQ(value(packets[0], "status"), "cancelled");
    EXPECT_EQ(registered_.size(), 1u);
    EXPECT_EQ(log_.back(), "workspaceStart: sudo password cancelled");
    EXPECT_EQ(awaitOn(io_, registry_.sessionCount()), 0u);

    // A folder the shell cannot start in.
    packets = await(requests().start(ask(WSAction::workspaceStart, {{"path", "~/missing"}})));
    EXPECT_EQ(packets.at(0).action(), WSAction::error);
    EXPECT_EQ(registered_.size(), 2u);
}

TEST_F(WorkspaceRequestsTest, ListReplaysTheStoredAgentEventsAfterItsReply) {
    stored_.push_back(WSPacket(WSAction::engineComplete, WSPacket::Payload{{"sessionId", "S"}}, std::string("E1")));
    stored_.push_back(WSPacket(WSAction::engineAskUser, WSPacket::Payload{{"sessionId", "T"}}, std::string("E2")));
    auto packets = await(requests().list("phone-7", ask(WSAction::workspaceList, {})));
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].action(), WSAction::workspaceList);
    EXPECT_EQ(value(packets[0], "sessions"), "");
    EXPECT_EQ(packets[1].id(), "E1");
    EXPECT_EQ(packets[2].id(), "E2");
    EXPECT_EQ(log_.back(), "Replaying 2 missed session events to phone-7");
}

TEST_F(WorkspaceRequestsTest, ScanFindsRepositoriesInTheHomeFolder) {
    fs::create_directories(home() / "Projects" / "alpha");
    git({"init", "-q", "-b", "main"}, home() / "Projects" / "alpha");
    auto packets = await(requests().scanRepos("phone", ask(WSAction::workspaceScanRepos, {})));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].action(), WSAction::workspaceScanResult);
    auto repos = boost::json::parse(value(packets[0], "repos")).as_array();
    ASSERT_EQ(repos.size(), 1u);
    EXPECT_EQ(repos[0].at("name").as_string(), "alpha");
    EXPECT_EQ(value(packets[0], "git_missing"), "<absent>");
    EXPECT_EQ(log_.front(), "scanRepos: starting scan for client phone");
    EXPECT_EQ(log_.back(), "scanRepos: found 1 repos, git installed: true");
}

// A folder whose name is not UTF-8 is left out; every other repository is
// still named.
TEST_F(WorkspaceRequestsTest, AFolderNameThatIsNotUtf8HidesNoOtherRepository) {
    for (std::string name : {"alpha", "caf\xE9", "beta"}) {
        fs::create_directories(home() / "Projects" / name);
        git({"init", "-q", "-b", "main"}, home() / "Projects" / name);
    }
    auto packets = await(requests().scanRepos("phone", ask(WSAction::workspaceScanRepos, {})));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(value(packets[0], "error"), "<absent>");
    auto repos = boost::json::parse(value(packets[0], "repos")).as_array();
    std::set<std::string> names;
    for (auto& repo : repos) names.insert(std::string(repo.at("name").as_string()));
    EXPECT_EQ(names, (std::set<std::string>{"alpha", "beta"}));
}

TEST_F(WorkspaceRequestsTest, AnalyzeAnswersAnyFolderAndDropsARequestWithoutPath) {
    write("Cargo.toml", "[package]\nname = \"x\"\n");
    auto packets = await(requests().repoAnalyze(ask(WSAction::repoAnalyze, {{"path", repo().string()}})));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].action(), WSAction::repoAnalysis);
    auto analysis = boost::json::parse(value(packets[0], "analysis")).as_object();
    EXPECT_EQ(analysis.at("language").as_string(), "Rust");
    EXPECT_EQ(log_.back(), "repoAnalyze: " + repo().string() + " \u2192 lang=Rust, fw=?, cmd=cargo run");

    EXPECT_TRUE(await(requests().repoAnalyze(ask(WSAction::repoAnalyze, {}))).empty());
    EXPECT_EQ(log_.back(), "repoAnalyze: missing path");
}

TEST_F(WorkspaceRequestsTest, SetupFindsToolsOnTheShellsPathAndInstallsPythonIntoAVirtualEnvironment) {
    // The real lookup: no tool folders given, only the daemon's own PATH.
    auto variables = environment();
    variables["PIP_DISABLE_PIP_VERSION_CHECK"] = "1";
    WorkspaceOrchestrator orchestrator(
        WorkspaceOrchestrator::Dependencies{registry_,
                                            processes_,
                                            pool_.get_executor(),
                                            [this](std::string_view p) { return expand(p); },
                                            variables,
                                            home().string(),
                                            ToolPaths{},
                                            {}});

    struct Case {
        const char* manifest;
        fs::path folder;
        const char* tool;
        const char* arguments;
    };
    const std::vector<Case> cases = {
        {"package-lock.json", home() / ".nvm/versions/node/v20.11.0/bin", "npm", "install"},
        {"Cargo.toml", home() / ".cargo/bin", "cargo", "fetch"},
    };
    for (const auto& c : cases) {
        fs::create_directories(c.folder);
        // Each notes where it ran from, its arguments and the node it sees,
        // as "#!/usr/bin/env node" would.
        auto program = c.folder / c.tool;
        std::ofstream(program) << "#!/bin/sh\necho \"$0 $*\" > ran; command -v node >> ran\n";
        fs::permissions(program, fs::perms::owner_all);
        std::ofstream(c.folder / "node") << "#!/bin/sh\n";
        fs::permissions(c.folder / "node", fs::perms::owner_all);
        auto project = home() / "projects" / c.tool;
        fs::create_directories(project);
        std::ofstream(project / c.manifest) << "{}\n";
        auto setup = await(orchestrator.setupWorkspace(std::nullopt, project.string()));
        EXPECT_FALSE(setup.sessionId.empty());
        std::ifstream ran(project / "ran");
        std::string noted((std::istreambuf_iterator<char>(ran)), {});
        EXPECT_EQ(noted, program.string() + " " + c.arguments + "\n" + (c.folder / "node").string() + "\n");
    }

    // The system's Python refuses installs of its own; the project gets a
    // virtual environment, and the requirements go there.
    auto python = home() / "projects" / "py";
    fs::create_directories(python);
    std::ofstream(python / "requirements.txt") << "";
    auto setup = await(orchestrator.setupWorkspace(std::nullopt, python.string()));
    EXPECT_FALSE(setup.sessionId.empty());
    EXPECT_TRUE(fs::exists(python / ".venv" / "bin" / "pip"));
    EXPECT_TRUE(fs::exists(python / ".venv" / "pyvenv.cfg"));
}

}  // namespace
}  // namespace bexil::workspace::testing
