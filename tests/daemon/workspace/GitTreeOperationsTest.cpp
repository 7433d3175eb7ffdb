#include "daemon/workspace/GitTreeOperations.hpp"

#include <boost/json.hpp>

#include "GitFixture.hpp"

namespace bexil::workspace::testing {
namespace {

class TreeTest : public GitFixture {
protected:
    WSPacket ask(WSAction action, WSPacket::Payload payload) {
        payload["path"] = repo().string();
        return WSPacket(action, std::move(payload), std::string("REQ-2"));
    }
    std::string value(const WSPacket& reply, const std::string& key) {
        auto v = reply.value(key);
        return v ? std::string(*v) : std::string("<absent>");
    }
    std::vector<std::string> branchNames(const WSPacket& reply) {
        std::vector<std::string> names;
        auto parsed = boost::json::parse(value(reply, "branches"));
        for (auto& v : parsed.as_array()) names.emplace_back(v.as_string().c_str());
        return names;
    }
    // A second repository that "repo" pulls from.
    std::filesystem::path makeUpstream() {
        auto up = temp_ / "up";
        std::filesystem::create_directories(up);
        git({"init", "-q", "-b", "main"}, up);
        std::ofstream(up / "u.txt") << "u\n";
        git({"add", "-A"}, up);
        git({"commit", "-q", "-m", "up"}, up);
        return up;
    }
    GitTreeOperations ops_{git_};
};

TEST_F(TreeTest, BranchesListLocalThenRemoteNamesOnce) {
    write("a.txt", "a");
    commitAll("first");
    git({"branch", "dev"});
    for (auto ref : {"origin/main", "origin/feature", "upstream/main", "origin/team/origin/x", "origin/HEAD"})
        git({"update-ref", std::string("refs/remotes/") + ref, "HEAD"});
    auto reply = await(ops_.branches(repo().string(), ask(WSAction::gitBranches, {})));
    EXPECT_EQ(value(reply, "success"), "true");
    EXPECT_EQ(value(reply, "current"), "main");
    EXPECT_EQ(branchNames(reply),
              (std::vector<std::string>{"dev", "main", "feature", "team/origin/x", "upstream/main"}));
}

TEST_F(TreeTest, BranchesOfANewRepositoryAndOfAPlainFolder) {
    auto fresh = await(ops_.branches(repo().string(), ask(WSAction::gitBranches, {})));
    EXPECT_EQ(value(fresh, "success"), "true");
    EXPECT_EQ(value(fresh, "current"), "main");
    EXPECT_EQ(value(fresh, "branches"), "[]");

    auto plain = temp_ / "plain";
    std::filesystem::create_directories(plain);
    auto reply = await(ops_.branches(plain.string(), ask(WSAction::gitBranches, {})));
    EXPECT_EQ(value(reply, "success"), "false");
    EXPECT_EQ(value(reply, "branches"), "<absent>");
    EXPECT_NE(value(reply, "error").find("not a git repository"), std::string::npos);
}

TEST_F(TreeTest, CheckoutTakesTheNameAsABranchOnly) {
    write("a.txt", "a\n");
    commitAll("first");
    git({"branch", "dev"});
    write("a.txt", "local work\n");
    write("dev", "a file named like the branch\n");

    auto dash = await(ops_.checkout(repo().string(), ask(WSAction::gitCheckout, {{"branch", "-f"}})));
    EXPECT_EQ(value(dash, "error"), "Invalid branch name");
    EXPECT_EQ(value(dash, "branch"), "<absent>");

    // "." or a file name must never restore files over local work.
    for (std::string name : std::vector<std::string>{".", "a.txt"}) {
        auto reply = await(ops_.checkout(repo().string(), ask(WSAction::gitCheckout, {{"branch", name}})));
        EXPECT_EQ(value(reply, "success"), "false") << name;
        EXPECT_EQ(value(reply, "branch"), name);
        EXPECT_EQ(read("a.txt"), "local work\n") << name;
    }
    auto empty = await(ops_.checkout(repo().string(), ask(WSAction::gitCheckout, {{"branch", ""}})));
    EXPECT_EQ(value(empty, "success"), "false");

    auto dev = await(ops_.checkout(repo().string(), ask(WSAction::gitCheckout, {{"branch", "dev"}})));
    EXPECT_EQ(value(dev, "success"), "true");
    EXPECT_EQ(value(dev, "branch"), "dev");
    EXPECT_EQ(git({"rev-parse", "--abbrev-ref", "HEAD"}), "dev\n");
    EXPECT_EQ(read("a.txt"), "local work\n");
}

TEST_F(TreeTest, CheckoutOfARemoteOnlyBranchCreatesItsTrackingBranch) {
    auto up = makeUpstream();
    git({"branch", "feature"}, up);
    git({"remote", "add", "origin", up.string()});
    git({"fetch", "-q", "origin"});
    auto reply = await(ops_.checkout(repo().string(), ask(WSAction::gitCheckout, {{"branch", "feature"}})));
    EXPECT_EQ(value(reply, "success"), "true") << value(reply, "error");
    EXPECT_EQ(git({"rev-parse", "--abbrev-ref", "HEAD"}), "feature\n");
}

TEST_F(TreeTest, PullCarriesGitsOutputEitherWay) {
    auto failed = await(ops_.pull(repo().string(), ask(WSAction::gitPull, {})));
    EXPECT_EQ(value(failed, "success"), "false");
    EXPECT_EQ(value(failed, "output"), value(failed, "error"));

    auto up = makeUpstream();
    git({"remote", "add", "origin", up.string()});
    git({"fetch", "-q", "origin"});
    git({"checkout", "-q", "-b", "main", "--track", "origin/main"});
    std::ofstream(up / "u.txt") << "changed\n";
    git({"commit", "-q", "-am", "more"}, up);
    auto pulled = await(ops_.pull(repo().string(), ask(WSAction::gitPull, {})));
    EXPECT_EQ(value(pulled, "success"), "true") << value(pulled, "error");
    EXPECT_NE(value(pulled, "output"), "<absent>");
    EXPECT_EQ(read("u.txt"), "changed\n");
}

TEST_F(TreeTest, PullThatWantsCredentialsFailsInsteadOfWaiting) {
    write("a.txt", "a");
    commitAll("first");
    // A remote whose transport asks for a password on the terminal.
    git({"remote", "add", "origin", "ssh://user@host.invalid/x.git"});
    git({"config", "core.sshCommand", "read -p password: p </dev/tty; false"});
    git({"config", "branch.main.remote", "origin"});
    git({"config", "branch.main.merge", "refs/heads/main"});
    GitCommandRunner quick(processes_, ToolPaths{}, environment(), GitCommandRunner::Options{std::chrono::seconds(3)});
    GitTreeOperations ops(quick);
    auto reply = await(ops.pull(repo().string(), ask(WSAction::gitPull, {})));
    EXPECT_EQ(value(reply, "success"), "false");
}

TEST_F(TreeTest, StageAddsNamedFilesOrEverything) {
    write("a.txt", "a");
    write("b.txt", "b");
    write("*", "star");
    auto named = await(ops_.stage(repo().string(), ask(WSAction::gitStage, {{"files", "a.txt"}})));
    EXPECT_EQ(value(named, "success"), "true");
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "a.txt\n");

    auto blank = await(ops_.stage(repo().string(), ask(WSAction::gitStage, {{"files", "a.txt, b.txt"}})));
    EXPECT_EQ(value(blank, "success"), "false");
    EXPECT_NE(value(blank, "error"), "<absent>");

    // A name is a name, never a pattern.
    auto star = await(ops_.stage(repo().string(), ask(WSAction::gitStage, {{"files", "*"}})));
    EXPECT_EQ(value(star, "success"), "true");
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "*\na.txt\n");

    auto all = await(ops_.stage(repo().string(), ask(WSAction::gitStage, {{"files", ""}})));
    EXPECT_EQ(value(all, "success"), "true");
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "*\na.txt\nb.txt\n");
}

TEST_F(TreeTest, DiscardRestoresTrackedAndRemovesUntrackedFiles) {
    write("tracked.txt", "orig\n");
    write("-n", "dash\n");
    write("keep.c", "keep\n");
    commitAll("first");
    write("tracked.txt", "changed\n");
    write("-n", "changed\n");
    write("keep.c", "changed\n");
    write("new.txt", "new\n");

    auto reply = await(ops_.discard(
        repo().string(), ask(WSAction::gitDiscard, {{"files", "new.txt,tracked.txt,-n"}, {"staged", "True"}})));
    EXPECT_EQ(value(reply, "success"), "true") << value(reply, "error");
    EXPECT_FALSE(std::filesystem::exists(repo() / "new.txt"));
    EXPECT_EQ(read("tracked.txt"), "orig\n");
    EXPECT_EQ(read("-n"), "dash\n");
    EXPECT_EQ(read("keep.c"), "changed\n");

    // A glob character names only a file of that name.
    auto star = await(ops_.discard(repo().string(), ask(WSAction::gitDiscard, {{"files", "*.c"}})));
    EXPECT_EQ(read("keep.c"), "changed\n");
    EXPECT_EQ(value(star, "success"), "true");
}

TEST_F(TreeTest, DiscardOfStagedFilesUnstagesThem) {
    write("a.txt", "a\n");
    commitAll("first");
    write("a.txt", "b\n");
    git({"add", "a.txt"});
    auto reply =
        await(ops_.discard(repo().string(), ask(WSAction::gitDiscard, {{"files", "a.txt"}, {"staged", "true"}})));
    EXPECT_EQ(value(reply, "success"), "true");
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");
    EXPECT_EQ(read("a.txt"), "b\n");

    git({"add", "a.txt"});
    auto all = await(ops_.discard(repo().string(), ask(WSAction::gitDiscard, {{"staged", "true"}})));
    EXPECT_EQ(value(all, "success"), "true");
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");
}

TEST_F(TreeTest, DiscardEverythingWithAndWithoutUntracked) {
    write("a.txt", "a\n");
    commitAll("first");
    write("a.txt", "b\n");
    write("new.txt", "new\n");
    auto tracked = await(ops_.discard(repo().string(), ask(WSAction::gitDiscard, {})));
    EXPECT_EQ(value(tracked, "success"), "true");
    EXPECT_EQ(read("a.txt"), "a\n");
    EXPECT_TRUE(std::filesystem::exists(repo() / "new.txt"));

    auto all = await(ops_.discard(repo().string(), ask(WSAction::gitDiscard, {{"includeUntracked", "true"}})));
    EXPECT_EQ(value(all, "success"), "true");
    EXPECT_FALSE(std::filesystem::exists(repo() / "new.txt"));
}

TEST_F(TreeTest, DiscardJoinsRestoreAndCleanErrors) {
    auto plain = temp_ / "plain";
    std::filesystem::create_directories(plain);
    auto reply = await(ops_.discard(plain.string(), ask(WSAction::gitDiscard, {{"includeUntracked", "true"}})));
    EXPECT_EQ(value(reply, "success"), "false");
    auto restore = run({"checkout", "--", "."}, plain.string());
    auto clean = run({"clean", "-fd", "--", "."}, plain.string());
    EXPECT_EQ(value(reply, "error"), restore.output + clean.output);
}

TEST(FileList, TakesEntriesExactlyAsTheyStand) {
    EXPECT_TRUE(GitTreeOperations::fileList(std::nullopt).empty());
    EXPECT_TRUE(GitTreeOperations::fileList(std::string_view("")).empty());
    EXPECT_EQ(GitTreeOperations::fileList(std::string_view("a, b,,c")), (std::vector<std::string>{"a", " b", "", "c"}));
}

TEST_F(TreeTest, AWorkspaceBelowTheRepositoryTopIsTheOnlyPartWholeTreeOperationsTouch) {
    write("outside.txt", "kept\n");
    write("ws/in.txt", "one\n");
    commitAll("base");
    git({"branch", "other"});
    auto workspace = (repo() / "ws").string();
    auto askIn = [&](WSAction action, WSPacket::Payload payload) {
        payload["path"] = workspace;
        return WSPacket(action, std::move(payload), std::string("REQ-2"));
    };
    write("outside.txt", "kept\nmine\n");
    write("ws/in.txt", "one\ntwo\n");
    write("ws/new.txt", "new\n");
    write("beside.txt", "untracked\n");

    // Staging and unstaging everything stop at the workspace's edge.
    auto staged = await(ops_.stage(workspace, askIn(WSAction::gitStage, {})));
    EXPECT_EQ(value(staged, "success"), "true");
    EXPECT_EQ(git({"status", "--porcelain"}), " M outside.txt\nM  ws/in.txt\nA  ws/new.txt\n?? beside.txt\n");
    git({"add", "outside.txt"});
    auto unstaged = await(ops_.discard(workspace, askIn(WSAction::gitDiscard, {{"staged", "true"}})));
    EXPECT_EQ(value(unstaged, "success"), "true");
    EXPECT_EQ(git({"status", "--porcelain"}), "M  outside.txt\n M ws/in.txt\n?? beside.txt\n?? ws/new.txt\n");
    git({"reset", "-q"});

    // Discarding everything, untracked files included.
    auto discarded = await(ops_.discard(workspace, askIn(WSAction::gitDiscard, {{"includeUntracked", "true"}})));
    EXPECT_EQ(value(discarded, "success"), "true");
    EXPECT_EQ(read("ws/in.txt"), "one\n");
    EXPECT_FALSE(std::filesystem::exists(repo() / "ws" / "new.txt"));
    EXPECT_EQ(read("outside.txt"), "kept\nmine\n");
    EXPECT_EQ(read("beside.txt"), "untracked\n");

    // Switching branches and pulling move the whole repository: refused,
    // naming its top.
    auto switched = await(ops_.checkout(workspace, askIn(WSAction::gitCheckout, {{"branch", "other"}})));
    EXPECT_EQ(value(switched, "success"), "false");
    EXPECT_NE(value(switched, "error").find(repo().string()), std::string::npos) << value(switched, "error");
    EXPECT_EQ(git({"rev-parse", "--abbrev-ref", "HEAD"}), "main\n");
    auto pulled = await(ops_.pull(workspace, askIn(WSAction::gitPull, {})));
    EXPECT_EQ(value(pulled, "success"), "false");
    EXPECT_NE(value(pulled, "error").find(repo().string()), std::string::npos) << value(pulled, "error");
    EXPECT_EQ(read("outside.txt"), "kept\nmine\n");
}

}  // namespace
}  // namespace bexil::workspace::testing
