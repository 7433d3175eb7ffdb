#include "daemon/workspace/GitCommandRunner.hpp"

#include <filesystem>
#include <fstream>
#include <functional>

#include <boost/asio/co_spawn.hpp>

#include "GitFixture.hpp"
#include "daemon/core/ChildRunner.hpp"
#include "daemon/workspace/UrlRedaction.hpp"
#include "support/Eventually.hpp"
#include "support/ManualClock.hpp"

namespace bexil::workspace::testing {
namespace {

namespace fs = std::filesystem;
using RunnerTest = GitFixture;

// Shell aliases let a real git print exactly what a case needs.
std::vector<std::string> alias(const std::string& script) { return {"-c", "alias.t=!" + script, "t"}; }

TEST_F(RunnerTest, InterleavesStandardErrorWithOutputAndTrimsTheEnd) {
    auto result = run(alias("echo one; echo two >&2; echo '  three'; printf '\\n \\n'"));
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.output, "one\ntwo\n  three");
}

TEST_F(RunnerTest, KeepsLeadingBlanksOfPorcelainStatus) {
    write("a.txt", "a\n");
    commitAll("first");
    write("a.txt", "b\n");
    auto result = run({"status", "--porcelain"});
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.output, " M a.txt");
}

TEST_F(RunnerTest, ReportsFailureWithGitsOwnMessage) {
    auto outside = temp_ / "plain";
    std::filesystem::create_directories(outside);
    auto result = run({"status"}, outside.string());
    EXPECT_FALSE(result.success);
    EXPECT_NE(result.output.find("not a git repository"), std::string::npos) << result.output;
}

TEST_F(RunnerTest, ReportsAGitThatCannotStart) {
    ToolPaths tools;
    tools.git = (temp_ / "no-such-git").string();
    GitCommandRunner missing(processes_, tools, environment());
    auto result = bexil::testing::runAwaitable(io_, missing.runGitCommand({"status"}, repo().string()));
    EXPECT_FALSE(result.success);
    EXPECT_NE(result.output.find("No such file"), std::string::npos) << result.output;
}

TEST_F(RunnerTest, DeliversOutputLargerThanAPipeWhole) {
    GitCommandRunner roomy(processes_, ToolPaths{}, environment(),
                           GitCommandRunner::Options{std::chrono::seconds(120), 8'000'000});
    auto result = bexil::testing::runAwaitable(
        io_, roomy.runGitCommand(alias("head -c 5000000 /dev/zero | tr '\\0' a"), repo().string()));
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.output.size(), 5'000'000u);
}

TEST_F(RunnerTest, KeepsNoMoreThanTheCapOfWhatGitPrints) {
    constexpr std::size_t cap = 65'536;
    GitCommandRunner capped(processes_, ToolPaths{}, environment(),
                            GitCommandRunner::Options{std::chrono::seconds(60), cap});
    // A reading git that would print for ever is ended at the cap, and what
    // it printed until then is its answer, cut on a character boundary.
    auto started = std::chrono::steady_clock::now();
    auto endless =
        bexil::testing::runAwaitable(io_, capped.runReadOnlyGitCommand(alias("yes \"\u00e9\u00e9\""), repo().string()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, bexil::testing::scaled(std::chrono::seconds(30)));
    EXPECT_TRUE(endless.success) << endless.output.substr(endless.output.size() -
                                                          std::min<std::size_t>(200, endless.output.size()));
    EXPECT_LE(endless.output.size(), cap);
    EXPECT_GT(endless.output.size(), cap - 8);
    EXPECT_TRUE(endless.output.starts_with("\u00e9\u00e9\n\u00e9\u00e9\n"));

    // A changing git is never cut off mid-write: it runs to its end and its
    // output past the cap is dropped.
    auto marker = temp_ / "finished";
    auto writing = bexil::testing::runAwaitable(
        io_, capped.runGitCommand(alias("head -c 3000000 /dev/zero | tr '\\0' a; touch " + marker.string()),
                                  repo().string()));
    EXPECT_TRUE(writing.success);
    EXPECT_EQ(writing.output.size(), cap);
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(RunnerTest, OutputThatIsNotUtf8BecomesEmptyWhileTheStatusCounts) {
    auto result = run(alias("printf '\\377\\376'; exit 3"));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.output, "");
}

TEST_F(RunnerTest, GivesGitNoInputToWaitOn) {
    auto result = run(alias("cat; echo read-to-end"));
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.output, "read-to-end");
}

TEST_F(RunnerTest, KillsAGitThatOutlivesItsDeadline) {
    GitCommandRunner quick(processes_, ToolPaths{}, environment(), GitCommandRunner::Options{std::chrono::seconds(1)});
    auto started = std::chrono::steady_clock::now();
    auto result =
        bexil::testing::runAwaitable(io_, quick.runGitCommand(alias("echo waiting; sleep 30"), repo().string()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, bexil::testing::scaled(std::chrono::seconds(10)));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.output, "waiting\ngit did not finish within 1 seconds");
}

TEST_F(RunnerTest, ACheckoutThroughASlowFilterRunsPastAnyTimerAndQuitLeavesNoIndexLock) {
    // A smudge filter as slow as git-lfs on a large repository.
    write(".gitattributes", "*.bin filter=slow\n");
    write("big.bin", "payload\n");
    git({"add", "-A"});
    git({"commit", "-qm", "first"});
    git({"checkout", "-qb", "other"});
    write("big.bin", "changed\n");
    git({"commit", "-qam", "second"});
    git({"config", "filter.slow.smudge", "touch " + (temp_ / "filtering").string() + "; sleep 600; cat"});

    bexil::testing::ManualClock clock;
    auto platform = std::make_shared<PosixProcessLauncher>();
    ChildRunner children(platform, clock);
    ProcessRunner processes(children, pool_.get_executor(), clock);
    GitCommandRunner runner(processes, ToolPaths{}, environment());
    std::optional<GitResult> result;
    boost::asio::co_spawn(io_, runner.runGitCommand({"checkout", "-q", "main"}, repo().string()),
                          [&](std::exception_ptr, GitResult r) { result = std::move(r); });
    auto lock = repo() / ".git" / "index.lock";
    ASSERT_TRUE(bexil::testing::runUntil(io_, [&] { return fs::exists(temp_ / "filtering"); }));
    ASSERT_TRUE(fs::exists(lock));

    // Hours pass: the user's git is still at work.
    clock.advance(std::chrono::hours(3), &io_);
    bexil::testing::runUntil(
        io_, [&] { return result.has_value(); }, std::chrono::milliseconds(300));
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(children.running(), 1u);

    // Quit ends it with SIGTERM first; git takes its lock with it.
    children.endAll();
    ASSERT_TRUE(bexil::testing::runUntil(io_, [&] { return result.has_value(); }));
    EXPECT_FALSE(result->success);
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_TRUE(bexil::testing::runUntil(io_, [&] { return children.running() == 0; }));
}

TEST_F(RunnerTest, RefusesTheCommandRunningTransport) {
    auto marker = temp_ / "ran";
    auto result = run({"ls-remote", "ext::sh -c touch% " + marker.string()});
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(RunnerTest, MasksTokensInRemoteUrls) {
    git({"remote", "add", "origin", "https://user:s3cret@example.invalid/x.git"});
    auto result = run({"remote", "-v"});
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.output.find("s3cret"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("https://***@example.invalid/x.git"), std::string::npos) << result.output;
}

// The filter drivers a read-only call empties are kept between calls; a
// driver defined since, in any file the config comes from, is emptied too.
TEST_F(RunnerTest, ReadOnlyCallsSeeEveryConfigChangeSinceTheLastCall) {
    auto marks = temp_ / "marks";
    auto marker = temp_ / "mark";
    std::ofstream(marker) << "#!/bin/sh\necho ran >> " << shellQuoted(marks.string()) << "\ncat\n";
    std::filesystem::permissions(marker, std::filesystem::perms::owner_all);
    auto driver = [&](const std::string& name) {
        return "[filter \"" + name + "\"]\n\tclean = " + marker.string() + "\n";
    };
    auto overwrite = [](const std::filesystem::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    };
    write("a.txt", "one\n");
    commitAll("first");
    write("a.txt", "two\n");
    auto gitDir = repo() / ".git";
    git({"config", "include.path", "extra.inc"});
    overwrite(gitDir / "extra.inc", "[include]\n\tpath = nested.inc\n");

    // Files never older than the read, so nothing waits for them to settle.
    GitCommandRunner watching(processes_, ToolPaths{}, environment(),
                              GitCommandRunner::Options{std::chrono::seconds(60), GitCommandRunner::kMaxOutputBytes,
                                                        std::chrono::milliseconds(0)});
    auto diff = [&] {
        return bexil::testing::runAwaitable(io_, watching.runReadOnlyGitCommand({"diff"}, repo().string()));
    };
    ASSERT_TRUE(diff().success);

    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"one",
         [&] {
             git({"config", "filter.one.clean", marker.string()});
         }},
        {"two", [&] { overwrite(gitDir / "extra.inc", "[include]\n\tpath = nested.inc\n" + driver("two")); }},
        {"three", [&] { overwrite(gitDir / "nested.inc", driver("three")); }},
        {"four", [&] { overwrite(home() / ".gitconfig", driver("four")); }},
        {"five",
         [&] {
             overwrite(gitDir / "when.inc", driver("five"));
             git({"config", "includeIf.gitdir:" + repo().string() + "/.path", "when.inc"});
         }},
    };
    for (const auto& [name, change] : changes) {
        write(".gitattributes", "* filter=" + name + "\n");
        ASSERT_TRUE(diff().success) << name;
        change();
        auto result = diff();
        EXPECT_TRUE(result.success) << name << ": " << result.output;
        EXPECT_NE(result.output.find("+two"), std::string::npos) << name << ": " << result.output;
        EXPECT_FALSE(std::filesystem::exists(marks)) << "filter " << name << " ran";
        std::filesystem::remove(marks);
    }
    // Under git's own behaviour the last one does run.
    run({"diff"});
    EXPECT_TRUE(std::filesystem::exists(marks));
}

TEST(UrlRedaction, MasksUserInfoButNotPlainSshUsers) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"https://user:tok@github.com/a/b.git", "https://***@github.com/a/b.git"},
        {"From https://ghp_abc@github.com/a/b\n * main", "From https://***@github.com/a/b\n * main"},
        {"ssh://git@github.com/a/b.git", "ssh://git@github.com/a/b.git"},
        {"ssh://git:pw@host/x", "ssh://***@host/x"},
        {"git@github.com:a/b.git", "git@github.com:a/b.git"},
        {"mail me@x.org or see https://example.com/@user", "mail me@x.org or see https://example.com/@user"},
        {"a https://u:p@h1/x and http://v@h2", "a https://***@h1/x and http://***@h2"},
        {"no url here", "no url here"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactUrlCredentials(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace bexil::workspace::testing
