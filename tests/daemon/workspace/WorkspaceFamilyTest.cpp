#include "daemon/workspace/WorkspaceFamily.hpp"

#include <filesystem>
#include <fstream>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include "platform/linux/FifoPrivateInput.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "support/DaemonHarness.hpp"
#include "support/RunningProgram.hpp"
#include "support/TempFolder.hpp"
#include "support/Eventually.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;
using testing::DaemonHarness;

// The family over the daemon's harness, with real shells and real git; the
// phone talks sealed through the relay.
class WorkspaceFamilyTest : public ::testing::Test {
protected:
    WorkspaceFamilyTest()
        : harness_([this](DaemonServices& services, DaemonHarness& self) {
              testing::replaceFamily(services, "workspace", [this, &self](DaemonContext& context) {
                  workspace::WorkspaceFamily::Dependencies deps;
                  deps.registry = registry(self);
                  deps.agentSessions =
                      std::make_shared<agents::AgentSessionRegistry>(self.runtime.actorContext().get_executor());
                  deps.launcher = launcher_;
                  deps.sudo = std::make_shared<NullSudoPasswordManager>();
                  deps.backend = self.doubles.backend;
                  deps.host = host_;
                  return std::make_unique<workspace::WorkspaceFamily>(context, book_, std::move(deps));
              });
          }) {
        phone_ = harness_.establishRelaySession();
    }

    std::shared_ptr<terminal::ShellSessionRegistry> registry(DaemonHarness& self) {
        auto executor = self.runtime.actorContext().get_executor();
        // Held by the family alone, so it goes before the harness's executors.
        return std::make_shared<terminal::ShellSessionRegistry>(
            executor, terminal::TerminalSession::Services{*launcher_, inputs_, host_, executor});
    }

    // The sealed packets the phone gets for one request, its answer last.
    std::vector<WSPacket> exchange(const WSPacket& request, std::size_t atLeast = 1) {
        harness_.doubles.relay->clear();
        harness_.deliver(DaemonHarness::seal(*phone_, request), "relay");
        harness_.runUntil([&] {
            auto opened = harness_.openedRelayPackets(*phone_);
            std::size_t answered = 0;
            for (const auto& p : opened)
                if (p.id() == request.id()) ++answered;
            return answered > 0 && opened.size() >= atLeast;
        });
        return harness_.openedRelayPackets(*phone_);
    }

    static std::string value(const WSPacket& packet, std::string_view key) {
        auto found = packet.value(key);
        return found ? std::string(*found) : "<absent>";
    }

    // Sends `held`, which cannot finish until `release` runs, then reads
    // notes.txt of the started workspace at `folder`: the read is answered
    // while `held` waits, and `held` gets its own answer once released.
    std::vector<WSPacket> heldRequestHoldsNothing(const WSPacket& held, const fs::path& folder,
                                                  const std::function<void()>& release) {
        auto answersTo = [&](const WSPacket& request) {
            std::vector<WSPacket> out;
            for (const auto& packet : harness_.openedRelayPackets(*phone_))
                if (packet.id() == request.id()) out.push_back(packet);
            return out;
        };
        harness_.doubles.relay->clear();
        harness_.deliver(DaemonHarness::seal(*phone_, held), "relay");
        WSPacket read(WSAction::fileRead, WSPacket::Payload{{"path", folder.string()}, {"file", "notes.txt"}});
        harness_.deliver(DaemonHarness::seal(*phone_, read), "relay");
        harness_.runUntil([&] { return !answersTo(read).empty(); });
        EXPECT_EQ(value(answersTo(read).back(), "content"), "notes\n");
        EXPECT_TRUE(answersTo(held).empty()) << answersTo(held).front().encode();

        release();
        harness_.runUntil([&] { return !answersTo(held).empty(); }, bexil::testing::scaled(std::chrono::seconds(30)));
        return answersTo(held);
    }

    // A started workspace with a notes.txt to read.
    WSPacket startedWorkspace(const fs::path& folder) {
        fs::create_directories(folder);
        std::ofstream(folder / "notes.txt") << "notes\n";
        auto started = exchange(WSPacket(WSAction::workspaceStart, WSPacket::Payload{{"path", folder.string()}}));
        EXPECT_EQ(started.back().action(), WSAction::workspaceStart) << started.back().encode();
        return started.back();
    }

    testing::TempFolder folder_{"bexil-family"};
    HostEnvironment host_{testing::RunningProgram::inheritedVariables(), folder_.path().string()};
    std::shared_ptr<PosixProcessLauncher> launcher_ = std::make_shared<PosixProcessLauncher>();
    FifoPrivateInputFactory inputs_{folder_.path().string()};
    std::shared_ptr<AgentSessionBook> book_ = std::make_shared<AgentSessionBook>();
    DaemonHarness harness_;
    std::unique_ptr<E2ECrypto> phone_;
};

TEST_F(WorkspaceFamilyTest, WorkspaceListAnswersFirstThenReplaysEveryStoredEventSealed) {
    ASSERT_TRUE(book_);
    WSPacket first(WSAction::engineComplete, WSPacket::Payload{{"sessionId", "A"}, {"message", "done"}});
    WSPacket second(WSAction::engineAskUser, WSPacket::Payload{{"sessionId", "B"}, {"questions", "[]"}});
    book_->sessionLastEvent.insert_or_assign("A", first);
    book_->sessionLastEvent.insert_or_assign("B", second);

    WSPacket list(WSAction::workspaceList);
    auto packets = exchange(list, 3);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].id(), list.id());
    EXPECT_EQ(packets[0].payload(), (WSPacket::Payload{{"sessions", ""}}));
    EXPECT_EQ(packets[1].encode(), first.encode());
    EXPECT_EQ(packets[2].encode(), second.encode());
    // The entries stay for the next asker.
    EXPECT_EQ(book_->sessionLastEvent.size(), 2u);
}

// An agent decides how long its last event is; the replay still reaches a
// phone whole, each packet within what the phone decodes.
TEST_F(WorkspaceFamilyTest, AReplayedEventFitsWhatThePhoneTakesHoweverLongTheAgentsText) {
    struct Case {
        std::string name;
        std::string message;
    };
    std::string wide;
    while (wide.size() < 3'000'000) wide += "\xC3\xA9\xE2\x82\xAC";
    std::vector<Case> cases{{"twenty megabytes", std::string(20'000'000, 'r')},
                            {"characters of several bytes", wide},
                            {"text that JSON escapes", std::string(2'000'000, '\x01')}};
    for (const auto& c : cases) {
        WSPacket result(WSAction::engineComplete, WSPacket::Payload{{"sessionId", "A"}, {"message", c.message}});
        book_->sessionLastEvent.insert_or_assign("A", result);
        WSPacket list(WSAction::workspaceList);
        auto packets = exchange(list, 2);
        ASSERT_EQ(packets.size(), 2u) << c.name;
        auto replayed = packets[1].encode();
        EXPECT_LE(replayed.size(), static_cast<std::size_t>(WSPacket::kMaxBytes)) << c.name;
        EXPECT_LE(replayed.size(), KeptSessionEvents::kMaxEventBytes) << c.name;
        auto message = std::string(packets[1].value("message").value_or(""));
        EXPECT_TRUE(message.ends_with(KeptSessionEvents::kCutMark)) << c.name;
        EXPECT_EQ(message.substr(0, 1000), c.message.substr(0, 1000)) << c.name;
        EXPECT_EQ(packets[1].value("sessionId"), "A");
    }
}

TEST_F(WorkspaceFamilyTest, GitReachesOnlyAFolderThatAWorkspaceStartRegistered) {
    auto repo = folder_.path() / "repo";
    fs::create_directories(repo);
    auto init =
        testing::RunningProgram::run("/usr/bin/git", {"init", "-q", "-b", "trunk", repo.string()}, host_.variables);
    ASSERT_TRUE(init.status && init.status->code == 0) << init.errorText;

    WSPacket before(WSAction::gitBranches, WSPacket::Payload{{"path", repo.string()}});
    auto refused = exchange(before);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].action(), WSAction::gitBranchesResult);
    EXPECT_EQ(refused[0].payload(), (WSPacket::Payload{{"success", "false"}, {"error", "Path not in workspace"}}));

    // A start without a dev command in a folder that suggests none opens the
    // shell, types nothing, and makes the folder a workspace.
    WSPacket start(WSAction::workspaceStart, WSPacket::Payload{{"path", repo.string()}});
    auto started = exchange(start);
    ASSERT_EQ(started.back().action(), WSAction::workspaceStart) << started.back().encode();
    EXPECT_EQ(value(started.back(), "status"), "running");
    EXPECT_EQ(harness_.daemon->registeredWorkspacePaths().count(fs::canonical(repo).string()), 1u);

    WSPacket after(WSAction::gitBranches, WSPacket::Payload{{"path", repo.string()}});
    auto branches = exchange(after);
    EXPECT_EQ(value(branches.back(), "current"), "trunk");
    EXPECT_EQ(value(branches.back(), "success"), "true");

    // A request without its path is dropped without a word.
    WSPacket noPath(WSAction::gitDiff);
    harness_.doubles.relay->clear();
    harness_.deliver(DaemonHarness::seal(*phone_, noPath), "relay");
    harness_.pump();
    EXPECT_TRUE(harness_.openedRelayPackets(*phone_).empty());

    WSPacket stop(WSAction::workspaceStop, WSPacket::Payload{{"sessionId", value(started.back(), "sessionId")}});
    EXPECT_EQ(value(exchange(stop).back(), "status"), "idle");
}

TEST_F(WorkspaceFamilyTest, AHangingPullDoesNotHoldThePhonesNextRequests) {
    auto repo = folder_.path() / "repo";
    fs::create_directories(repo);
    // A remote that takes the connection and never answers.
    boost::asio::io_context never;
    boost::asio::ip::tcp::acceptor silent(never, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::string url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/r.git";
    for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q", "-b", "trunk"},
                                          {"remote", "add", "origin", url},
                                          {"config", "branch.trunk.remote", "origin"},
                                          {"config", "branch.trunk.merge", "refs/heads/trunk"},
                                          {"config", "http.proxy", ""}}) {
        args.insert(args.begin(), {"-C", repo.string()});
        auto ran = testing::RunningProgram::run("/usr/bin/git", args, host_.variables);
        ASSERT_TRUE(ran.status && ran.status->code == 0) << ran.errorText;
    }
    auto started = startedWorkspace(repo);

    // The pull still gets its own answer once the remote gives up.
    auto pulled = heldRequestHoldsNothing(WSPacket(WSAction::gitPull, WSPacket::Payload{{"path", repo.string()}}), repo,
                                          [&] { silent.close(); });
    ASSERT_EQ(pulled.size(), 1u);
    EXPECT_EQ(pulled[0].action(), WSAction::gitPullResult);
    EXPECT_EQ(value(pulled[0], "success"), "false");

    WSPacket stop(WSAction::workspaceStop, WSPacket::Payload{{"sessionId", value(started, "sessionId")}});
    EXPECT_EQ(value(exchange(stop).back(), "status"), "idle");
}

TEST_F(WorkspaceFamilyTest, ACreateThatClonesDoesNotHoldThePhonesNextRequests) {
    auto open = folder_.path() / "open";
    startedWorkspace(open);

    // A clone from a remote that takes the connection and never answers.
    boost::asio::io_context never;
    boost::asio::ip::tcp::acceptor silent(never, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::string url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/r.git";
    auto created = heldRequestHoldsNothing(
        WSPacket(WSAction::workspaceCreate,
                 WSPacket::Payload{{"name", "app"}, {"path", (folder_.path() / "app").string()}, {"repoUrl", url}}),
        open, [&] { silent.close(); });
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].action(), WSAction::error) << created[0].encode();
}

}  // namespace
}  // namespace bexil
