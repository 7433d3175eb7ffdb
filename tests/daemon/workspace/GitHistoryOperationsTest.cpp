/*
 * Calls the history operations directly, without the workspace check that a request handler would
 * put in front, and compares their replies with what git and the files then show. Each test
 * arranges a repository state through the fixture, builds a packet with ask and awaits one
 * operation. Size limits, odd file types and folders without a repository are covered along with
 * the normal cases.
 */
#include "daemon/workspace/GitHistoryOperations.hpp"

#include <sys/stat.h>

#include <boost/json.hpp>

#include "GitFixture.hpp"
#include "daemon/workspace/ReplyBudget.hpp"

namespace bexil::workspace::testing {
namespace {

class HistoryTest : public GitFixture {
protected:
    // Sets the path to the repository's top and overwrites one given by the caller, so a test for
    // another workspace builds its packet itself.
    WSPacket ask(WSAction action, WSPacket::Payload payload) {
        payload["path"] = repo().string();
        return WSPacket(action, std::move(payload), std::string("REQ-1"));
    }
    // Makes a missing key visible as "<absent>", which differs from a key that is present but
    // empty.
    std::string value(const WSPacket& reply, const std::string& key) {
        auto v = reply.value(key);
        return v ? std::string(*v) : std::string("<absent>");
    }
    GitHistoryOperations ops_{git_, clock_, pool_.get_executor()};
};

TEST_F(HistoryTest, CheckpointCommitsEverythingAndCountsTheFiles) {
    write("a.txt", "a\n");
    write("b.txt", "b\n");
    auto reply = await(ops_.checkpoint(repo().string(), ask(WSAction::gitCheckpoint, {})));
    EXPECT_EQ(reply.action(), WSAction::gitCheckpointResult);
    EXPECT_EQ(reply.id(), "REQ-1");
    EXPECT_EQ(value(reply, "success"), "true");
    // The first commit of a repository counts its files too.
    EXPECT_EQ(value(reply, "filesChanged"), "2");
    auto message = value(reply, "message");
    EXPECT_TRUE(message.starts_with("checkpoint: checkpoint [")) << message;
    // The time changes with each run, so only the length is compared, against a sample of the same
    // shape.
    EXPECT_EQ(message.size(), std::string("checkpoint: checkpoint [2026-01-01T00:00:00Z]").size());
    EXPECT_EQ(git({"log", "-1", "--format=%s"}), message + "\n");

    // With nothing left to commit, the checkpoint still succeeds, with a count of zero and no
    // error.
    auto empty = await(ops_.checkpoint(repo().string(), ask(WSAction::gitCheckpoint, {{"message", "nothing"}})));
    EXPECT_EQ(value(empty, "success"), "true");
    EXPECT_EQ(value(empty, "filesChanged"), "0");
    EXPECT_EQ(value(empty, "error"), "<absent>");
}

// Takes away each source of an author identity so that git refuses to commit, and expects that
// refusal in the reply.
TEST_F(HistoryTest, CheckpointReportsAFailingCommit) {
    write("a.txt", "a\n");
    auto env = environment();
    env.erase("GIT_AUTHOR_NAME");
    env.erase("GIT_AUTHOR_EMAIL");
    env.erase("GIT_COMMITTER_NAME");
    env.erase("GIT_COMMITTER_EMAIL");
    env["GIT_CONFIG_GLOBAL"] = "/dev/null";
    env["EMAIL"] = "";
    // Stops git from making up an identity from the user and host name. The fixture's own git call
    // still has the names in its environment; only the runner below goes without.
    git({"config", "user.useConfigOnly", "true"});
    GitCommandRunner anonymous(processes_, ToolPaths{}, env);
    GitHistoryOperations ops(anonymous, clock_, pool_.get_executor());
    auto reply = await(ops.checkpoint(repo().string(), ask(WSAction::gitCheckpoint, {})));
    EXPECT_EQ(value(reply, "success"), "false");
    EXPECT_NE(value(reply, "error"), "<absent>");
    // The file was waiting to be committed, but a failed commit must not count it.
    EXPECT_EQ(value(reply, "filesChanged"), "0");
}

TEST_F(HistoryTest, AWorkspaceBelowTheRepositoryTopIsTheOnlyPartCheckpointAndRollbackTouch) {
    write("outside.txt", "kept\n");
    write("ws/in.txt", "one\n");
    commitAll("base");
    auto workspace = (repo() / "ws").string();
    // ask would replace the path with the repository's top, so this variant names the subfolder.
    auto askIn = [&](WSAction action, WSPacket::Payload payload) {
        payload["path"] = workspace;
        return WSPacket(action, std::move(payload), std::string("REQ-1"));
    };

    // A checkpoint commits the workspace's change and leaves the line
    // beside it uncommitted.
    write("outside.txt", "kept\nuncommitted\n");
    write("ws/in.txt", "one\ntwo\n");
    auto checkpoint = await(ops_.checkpoint(workspace, askIn(WSAction::gitCheckpoint, {})));
    EXPECT_EQ(value(checkpoint, "success"), "true") << value(checkpoint, "error");
    EXPECT_EQ(value(checkpoint, "filesChanged"), "1");
    // The empty format leaves only the file names of the commit.
    EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}), "ws/in.txt\n");
    EXPECT_EQ(git({"status", "--porcelain"}), " M outside.txt\n");

    // A rollback, even to HEAD, would reset the whole repository: refused,
    // naming its top, and the uncommitted line is still there.
    for (const char* target : {"HEAD", "HEAD~1"}) {
        auto rollback = await(ops_.rollback(workspace, askIn(WSAction::gitRollback, {{"target", target}})));
        EXPECT_EQ(value(rollback, "success"), "false") << target;
        EXPECT_NE(value(rollback, "error").find(repo().string()), std::string::npos) << value(rollback, "error");
        EXPECT_EQ(read("outside.txt"), "kept\nuncommitted\n");
        EXPECT_EQ(read("ws/in.txt"), "one\ntwo\n");
    }
    // The base commit and the one checkpoint: neither rollback moved the branch.
    EXPECT_EQ(git({"rev-list", "--count", "HEAD"}), "2\n");

    // At the top itself both act on the whole tree as before.
    auto whole = await(ops_.checkpoint(repo().string(), ask(WSAction::gitCheckpoint, {})));
    // Only outside.txt was still open, since the first checkpoint had already taken ws/in.txt.
    EXPECT_EQ(value(whole, "filesChanged"), "1");
    write("outside.txt", "again\n");
    auto reset = await(ops_.rollback(repo().string(), ask(WSAction::gitRollback, {{"target", "HEAD"}})));
    EXPECT_EQ(value(reset, "success"), "true");
    // HEAD is now the whole-tree checkpoint, so the reset brings back the line that it committed.
    EXPECT_EQ(read("outside.txt"), "kept\nuncommitted\n");
}

TEST_F(HistoryTest, DiffReportsStatusStatAndDiff) {
    // The repository has no commit yet, which must count as a clean state and not as an error.
    auto clean = await(ops_.diff(repo().string(), ask(WSAction::gitDiff, {})));
    EXPECT_EQ(value(clean, "success"), "true");
    EXPECT_EQ(value(clean, "status"), "");
    EXPECT_EQ(value(clean, "stat"), "");
    EXPECT_EQ(value(clean, "diff"), "");

    write("a.txt", "a\n");
    commitAll("first");
    // One-byte letters make bytes and characters equal, so size() can be compared with the
    // character limit.
    write("a.txt", std::string(60'000, 'x') + "\n");
    auto changed = await(ops_.diff(repo().string(), ask(WSAction::gitDiff, {})));
    // The leading space is git's column for the index. Trimming both ends would turn " M" into "M
    // " territory and lose the meaning, so only the newline at the end goes.
    EXPECT_EQ(value(changed, "status"), " M a.txt");
    EXPECT_NE(value(changed, "stat").find("a.txt"), std::string::npos);
    EXPECT_EQ(value(changed, "diff").size(), GitHistoryOperations::kDiffCharacters);
    // Cutting at the character limit sets no flag; the truncated key appears when the packet limit
    // forces a further cut, as in the wide-character test.
    EXPECT_EQ(value(changed, "truncated"), "<absent>");
}

TEST_F(HistoryTest, DiffOutsideARepositoryIsAFailure) {
    // Lies beside the repository, so git's search through the parent folders does not meet it.
    auto plain = temp_ / "plain";
    std::filesystem::create_directories(plain);
    auto reply = await(ops_.diff(plain.string(), ask(WSAction::gitDiff, {})));
    EXPECT_EQ(value(reply, "success"), "false");
    EXPECT_NE(value(reply, "error").find("not a git repository"), std::string::npos);
}

TEST_F(HistoryTest, DiffOfManyWideCharactersStillFitsOnePacket) {
    write("a.txt", "a\n");
    commitAll("first");
    // 50,000 characters of a letter with twelve accents each would be far
    // over the packet limit.
    std::string accents;
    // One combining accent takes two bytes, so a letter with twelve of them takes 25.
    for (int i = 0; i < 12; ++i) accents += "\xCC\x81";
    std::string wide;
    // Every 40th step adds a quote and a newline instead. That keeps the lines short and adds
    // characters that grow when the packet is encoded, so a cut measured on the raw text alone
    // would come out too large.
    for (int i = 0; i < 60'000; ++i) wide += (i % 40 == 39) ? std::string("\"\n") : "a" + accents;
    write("a.txt", wide);
    auto reply = await(ops_.diff(repo().string(), ask(WSAction::gitDiff, {})));
    EXPECT_EQ(value(reply, "success"), "true");
    EXPECT_EQ(value(reply, "truncated"), "true");
    EXPECT_LE(reply.encode().size(), static_cast<std::size_t>(WSPacket::kMaxBytes));
    // The lower bound catches a cut that throws away far more than needed: the packet must end up
    // within 4096 bytes of its limit.
    EXPECT_GT(reply.encode().size(), static_cast<std::size_t>(WSPacket::kMaxBytes) - 4096);
    EXPECT_EQ(value(reply, "status"), " M a.txt");
}

TEST_F(HistoryTest, RollbackAcceptsOnlyHeadFormsAndHashes) {
    write("a.txt", "one\n");
    commitAll("one");
    write("a.txt", "two\n");
    commitAll("two");
    // Taken before a rollback can move HEAD. The 40 characters leave out the newline.
    std::string first = git({"rev-parse", "HEAD~1"}).substr(0, 40);
    // These include a branch name, HEAD forms without a proper number, an option, and hashes just
    // outside the accepted length: six digits are too few and 41 too many, while seven pass below.
    for (std::string bad :
         std::vector<std::string>{"main", "HEAD~", "HEAD~1x", std::string(41, 'a'), "--hard", "HEAD^", "abc123"}) {
        auto reply = await(ops_.rollback(repo().string(), ask(WSAction::gitRollback, {{"target", bad}})));
        EXPECT_EQ(value(reply, "error"), "Invalid rollback target") << bad;
        EXPECT_EQ(read("a.txt"), "two\n");
    }
    // Well formed but not in the repository, so it passes the format check and the error comes
    // from a later step.
    auto unknown = await(ops_.rollback(repo().string(), ask(WSAction::gitRollback, {{"target", "abcdef1"}})));
    EXPECT_EQ(value(unknown, "success"), "false");
    EXPECT_NE(value(unknown, "error"), "Invalid rollback target");

    // Rolling back to HEAD moves no commit but throws away the uncommitted edit.
    write("a.txt", "dirty\n");
    auto head = await(ops_.rollback(repo().string(), ask(WSAction::gitRollback, {{"target", "HEAD"}})));
    EXPECT_EQ(value(head, "success"), "true");
    EXPECT_EQ(read("a.txt"), "two\n");
    auto back = await(ops_.rollback(repo().string(), ask(WSAction::gitRollback, {{"target", first.substr(0, 7)}})));
    EXPECT_EQ(value(back, "success"), "true");
    EXPECT_EQ(read("a.txt"), "one\n");
}

TEST_F(HistoryTest, HistoryKeepsSubjectsWholeAndHonoursTheLimit) {
    write("a.txt", "1");
    commitAll("plain");
    write("a.txt", "2");
    commitAll("with ||| bars and \"quotes\"");
    auto reply = await(ops_.history(repo().string(), ask(WSAction::gitHistory, {})));
    EXPECT_EQ(value(reply, "success"), "true");
    auto parsed = boost::json::parse(value(reply, "commits"));
    auto& commits = parsed.as_array();
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[0].at("message").as_string(), "with ||| bars and \"quotes\"");
    EXPECT_EQ(commits[0].at("author").as_string(), "Tester");
    EXPECT_EQ(commits[0].at("hash").as_string().size(), 40u);
    EXPECT_EQ(commits[1].at("message").as_string(), "plain");

    struct Case {
        std::string limit;
        std::size_t count;
    } cases[] = {{"1", 1}, {"0", 0}, {"abc", 2}, {"", 2}, {"+1", 1}, {"1000", 2}};
    for (const auto& c : cases) {
        auto r = await(ops_.history(repo().string(), ask(WSAction::gitHistory, {{"limit", c.limit}})));
        EXPECT_EQ(value(r, "success"), "true") << c.limit;
        EXPECT_EQ(boost::json::parse(value(r, "commits")).as_array().size(), c.count) << c.limit;
    }
    // A number too large for the type gives the default, and so does the trailing space below,
    // while a negative number is passed on unchanged.
    EXPECT_EQ(GitHistoryOperations::historyLimit(std::string_view("99999999999999999999")), 20);
    EXPECT_EQ(GitHistoryOperations::historyLimit(std::string_view("-3")), -3);
    EXPECT_EQ(GitHistoryOperations::historyLimit(std::string_view("1 ")), 20);
}

TEST_F(HistoryTest, HistoryOfAnEmptyRepositoryIsEmptyAndANonRepositoryFails) {
    // Git's own log fails on a branch without commits, so this case has to be told apart from the
    // real failure below.
    auto empty = await(ops_.history(repo().string(), ask(WSAction::gitHistory, {})));
    EXPECT_EQ(value(empty, "success"), "true");
    EXPECT_EQ(value(empty, "commits"), "[]");

    auto plain = temp_ / "plain";
    std::filesystem::create_directories(plain);
    auto failed = await(ops_.history(plain.string(), ask(WSAction::gitHistory, {})));
    EXPECT_EQ(value(failed, "success"), "false");
    EXPECT_NE(value(failed, "error").find("not a git repository"), std::string::npos);
}

// Follows one file through the order of fallbacks: the unstaged change, then the staged one, then
// the whole content shown as added lines.
TEST_F(HistoryTest, FileDiffShowsWorkingThenStagedThenWholeFile) {
    write("t.txt", "one\n");
    commitAll("first");
    auto untouched = await(ops_.fileDiff(repo().string(), ask(WSAction::gitFileDiff, {{"file", "t.txt"}})));
    // Splitting "one\n" at the newline leaves an empty last piece, which counts as a line: hence 2
    // in the header and a bare "+" at the end.
    EXPECT_EQ(value(untouched, "diff"), "@@ -0,0 +1,2 @@\n+one\n+");

    write("t.txt", "two\n");
    auto working = await(ops_.fileDiff(repo().string(), ask(WSAction::gitFileDiff, {{"file", "t.txt"}})));
    EXPECT_NE(value(working, "diff").find("+two"), std::string::npos);
    EXPECT_EQ(value(working, "file"), "t.txt");
    EXPECT_EQ(value(working, "success"), "true");

    // After the add, the work tree equals the index and an ordinary diff is empty, so the removed
    // line can only come from the staged diff.
    git({"add", "t.txt"});
    auto staged = await(ops_.fileDiff(repo().string(), ask(WSAction::gitFileDiff, {{"file", "t.txt"}})));
    EXPECT_NE(value(staged, "diff").find("-one"), std::string::npos);

    write("new.txt", "a\nb\n");
    auto added = await(ops_.fileDiff(repo().string(), ask(WSAction::gitFileDiff, {{"file", "new.txt"}})));
    EXPECT_EQ(value(added, "diff"), "@@ -0,0 +1,3 @@\n+a\n+b\n+");

    // There is no zero byte among these ten, so the content must be recognised as binary by other
    // means. The length is passed explicitly.
    write("image.png", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
    auto binary = await(ops_.fileDiff(repo().string(), ask(WSAction::gitFileDiff, {{"file", "image.png"}})));
    EXPECT_EQ(value(binary, "diff"), "@@ Binary file @@");
    EXPECT_EQ(value(binary, "success"), "true");
}

TEST_F(HistoryTest, FileDiffRefusesFilesOutsideTheWorkspace) {
    std::ofstream(temp_ / "secret.txt") << "secret\n";
    std::filesystem::create_symlink(temp_ / "secret.txt", repo() / "link.txt");
    // The file exists, and it is named once by climbing out and once by its absolute path.
    for (std::string file : std::vector<std::string>{"../secret.txt", (temp_ / "secret.txt").string()}) {
        auto reply = await(ops_.fileDiff(repo().string(), ask(WSAction::gitFileDiff, {{"file", file}})));
        EXPECT_EQ(value(reply, "success"), "false") << file;
        EXPECT_EQ(value(reply, "diff"), "") << file;
        EXPECT_EQ(value(reply, "file"), file);
        // The encoded packet writes a newline as a backslash and n. Including it keeps the echoed
        // name "secret.txt" from matching, so only the file's content would.
        EXPECT_EQ(reply.encode().find("secret\\n"), std::string::npos);
    }
    // A link inside pointing out is refused by the resolver, not shown.
    auto link = await(ops_.fileDiff(repo().string(), ask(WSAction::gitFileDiff, {{"file", "link.txt"}})));
    EXPECT_EQ(value(link, "error"), "Invalid path");
}

TEST_F(HistoryTest, FileDiffOfAFifoDoesNotBlock) {
    // Opening a pipe for reading normally waits for a writer, and none ever comes here, so a plain
    // read would hang the test.
    ASSERT_EQ(::mkfifo((repo() / "pipe").c_str(), 0600), 0);
    auto reply = await(ops_.fileDiff(repo().string(), ask(WSAction::gitFileDiff, {{"file", "pipe"}})));
    EXPECT_EQ(value(reply, "diff"), "@@ Binary file @@");
}

TEST_F(HistoryTest, FileDiffOfAHugeUntrackedFileReadsOnlyItsHead) {
    write("a.txt", "a\n");
    commitAll("first");
    // 64 GiB that take no room on disk; reading all of it would take minutes.
    std::ofstream(repo() / "huge.log") << "line one\nline two\n";
    // Growing the file fills the rest with zeros, which follow the second newline as one endless
    // third line.
    std::filesystem::resize_file(repo() / "huge.log", 64ull << 30);
    // The explicit limit turns a read of the whole file into a failure after 20 seconds.
    auto reply = awaitOn(io_, ops_.fileDiff(repo().string(), ask(WSAction::gitFileDiff, {{"file", "huge.log"}})),
                         std::chrono::seconds(20));
    EXPECT_EQ(value(reply, "success"), "true");
    auto diff = value(reply, "diff");
    // The header counts three lines: the two written ones and the part of the zeros that was read.
    EXPECT_TRUE(diff.starts_with("@@ -0,0 +1,3 @@\n+line one\n+line two\n+")) << diff.substr(0, 80);
    EXPECT_LE(reply.encode().size(), static_cast<std::size_t>(WSPacket::kMaxBytes));
}

}  // namespace
}  // namespace bexil::workspace::testing
