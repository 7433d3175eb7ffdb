#include "daemon/workspace/RepoScanner.hpp"

#include <functional>

#include "daemon/workspace/GitHeadFile.hpp"
#include "daemon/workspace/UrlRedaction.hpp"

#include "GitFixture.hpp"
#include "shared/util/UnicodeText.hpp"
#include "support/Eventually.hpp"

namespace bexil::workspace::testing {
namespace {

namespace fs = std::filesystem;

class ScannerTest : public GitFixture {
protected:
    fs::path makeRepo(const std::string& where) {
        auto dir = home() / where;
        fs::create_directories(dir);
        git({"init", "-q", "-b", "main"}, dir);
        return dir;
    }
    void touch(const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "";
    }
    std::vector<ScannedRepo> scan(RepoScanner& scanner) { return awaitOn(io_, scanner.scan()); }
    // What git prints for the branch with the scanner's environment.
    std::string gitAsTheScannerRunsIt(const fs::path& dir) { return gitPrints(dir, "rev-parse --abbrev-ref HEAD"); }
    // What git prints with the scanner's environment, and `extra` before it.
    std::string gitPrints(const fs::path& dir, const std::string& arguments, const std::string& extra = "") {
        auto out = temp_ / "printed.txt";
        std::string command = "cd " + shellQuoted(dir.string()) + " && env -i GIT_TERMINAL_PROMPT=0 " + extra +
                              " /usr/bin/git " + arguments + " >" + shellQuoted(out.string()) + " 2>/dev/null";
        (void)std::system(command.c_str());
        std::ifstream in(out, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }
    RepoScanner scanner(RepoScanner::Options options = {}) {
        return RepoScanner(processes_, pool_.get_executor(), clock_, home().string(), ToolPaths{}, std::move(options));
    }
};

TEST_F(ScannerTest, FindsRepositoriesOneLevelBelowTheScanFolders) {
    auto alpha = makeRepo("Projects/Alpha");
    git({"remote", "add", "origin", "https://user:tok@example.com/alpha.git"}, alpha);
    touch(alpha / "app.json");
    touch(alpha / "package.json");
    makeRepo("Projects/beta");
    touch(home() / "Projects" / "beta" / "Package.swift");
    fs::create_directories(home() / "Projects" / "beta" / "Sources");
    fs::create_directories(home() / "code-like" / "gamma");
    touch(home() / "code-like" / "gamma" / ".git");  // a worktree's .git file
    fs::create_directory_symlink(home() / "code-like" / "gamma", home() / "gamma");
    makeRepo("Projects/.hidden");
    makeRepo("Projects/node_modules");
    makeRepo("Library");
    makeRepo("notes");
    makeRepo("Projects/deep/nested");

    auto s = scanner();
    s.scanDirs.push_back("~/Projects");
    auto repos = scan(s);
    std::vector<std::string> names;
    for (auto& r : repos) names.push_back(r.name + " " + r.path.substr(home().string().size()));
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha /Projects/Alpha", "beta /Projects/beta", "gamma /gamma",
                                               "notes /notes"}));
    EXPECT_EQ(repos[0].remoteUrl, "https://***@example.com/alpha.git");
    EXPECT_EQ(repos[0].currentBranch, "HEAD");  // no commit yet
    EXPECT_EQ(repos[0].stack, "mobile");
    EXPECT_EQ(repos[1].remoteUrl, std::nullopt);
    EXPECT_EQ(repos[1].stack, "backend");
    EXPECT_EQ(repos[3].stack, std::nullopt);
    EXPECT_TRUE(s.gitAvailable());

    auto text = ScannedRepo::encodeList(repos);
    EXPECT_EQ(text.find("null"), std::string::npos);
    auto parsed = boost::json::parse(text);
    EXPECT_EQ(ScannedRepo::fromJson(parsed.as_array()[0]), repos[0]);
}

TEST_F(ScannerTest, WithoutGitStillReportsNamesAndStacks) {
    auto repo = makeRepo("Projects/web");
    touch(repo / "vite.config.ts");
    RepoScanner::Options options;
    options.gitCandidates = {(temp_ / "no-git").string()};
    auto s = scanner(options);
    auto repos = scan(s);
    ASSERT_EQ(repos.size(), 1u);
    EXPECT_EQ(repos[0].remoteUrl, std::nullopt);
    EXPECT_EQ(repos[0].currentBranch, std::nullopt);
    EXPECT_EQ(repos[0].stack, "web");
    EXPECT_FALSE(s.gitAvailable());
    EXPECT_EQ(ScannedRepo::encodeList(repos).find("currentBranch"), std::string::npos);
}

TEST_F(ScannerTest, ManyRepositoriesWithFewGitsAtOnce) {
    for (int i = 0; i < 30; ++i) makeRepo("work/r" + std::to_string(i));
    RepoScanner::Options options;
    options.maxParallel = 3;
    auto s = scanner(options);
    auto repos = scan(s);
    ASSERT_EQ(repos.size(), 30u);
    for (auto& r : repos) EXPECT_EQ(r.currentBranch, "HEAD") << r.name;
    EXPECT_TRUE(std::is_sorted(repos.begin(), repos.end(),
                               [](auto& a, auto& b) { return lowercased(a.name) < lowercased(b.name); }));
}

// The branch read from the files must be what git itself prints, run as
// the scanner runs it; where the files are not in the plain layout, git
// answers.
TEST_F(ScannerTest, BranchFromTheFilesIsWhatGitPrints) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> setUp;
        bool readFromFiles;
    };
    auto commit = [this](const fs::path& d) { git({"commit", "-q", "--allow-empty", "-m", "one"}, d); };
    std::vector<Case> cases = {
        {"no commit yet", [](const fs::path&) {}, true},
        {"a commit on main", commit, true},
        {"a branch with slashes",
         [&](const fs::path& d) {
             commit(d);
             git({"checkout", "-q", "-b", "feature/x-1.2+b"}, d);
         },
         true},
        {"detached",
         [&](const fs::path& d) {
             commit(d);
             git({"checkout", "-q", "--detach"}, d);
         },
         true},
        {"packed refs",
         [&](const fs::path& d) {
             commit(d);
             git({"tag", "-a", "-m", "t", "v1"}, d);
             git({"pack-refs", "--all"}, d);
         },
         true},
        {"a tag named as the branch",
         [&](const fs::path& d) {
             commit(d);
             git({"tag", "main"}, d);
         },
         false},
        {"a packed remote ref named as the branch",
         [&](const fs::path& d) {
             commit(d);
             git({"update-ref", "refs/remotes/main/HEAD", "HEAD"}, d);
             git({"pack-refs", "--all"}, d);
         },
         false},
        {"a branch named as a file of the git folder",
         [&](const fs::path& d) {
             commit(d);
             git({"checkout", "-q", "-b", "config"}, d);
         },
         false},
        {"a branch that is a symbolic ref",
         [&](const fs::path& d) {
             commit(d);
             git({"symbolic-ref", "refs/heads/alias", "refs/heads/main"}, d);
             git({"symbolic-ref", "HEAD", "refs/heads/alias"}, d);
         },
         false},
        {"a name with other characters",
         [&](const fs::path& d) {
             commit(d);
             git({"checkout", "-q", "-b", "caf\xc3\xa9"}, d);
         },
         false},
        {"a repository extension",
         [this](const fs::path& d) {
             git({"config", "extensions.worktreeConfig", "true"}, d);
         },
         false},
        {"a git folder without HEAD", [](const fs::path& d) { fs::remove(d / ".git" / "HEAD"); }, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        auto dir = makeRepo("Projects/case" + std::to_string(index++));
        c.setUp(dir);
        std::string printed = gitAsTheScannerRunsIt(dir);
        std::optional<std::string> expected = printed.empty() ? std::nullopt : std::optional(printed);
        auto fromFiles = readAbbreviatedHead(dir.string());
        EXPECT_EQ(fromFiles.has_value(), c.readFromFiles) << c.name;
        if (fromFiles) {
            EXPECT_EQ(fromFiles, expected) << c.name;
        }
        auto s = scanner();
        auto repo = awaitOn(io_, s.inspectRepository("case", dir.string()));
        ASSERT_TRUE(repo) << c.name;
        EXPECT_EQ(repo->currentBranch, expected) << c.name;
    }
    // A linked worktree's ".git" is a file: git answers for it.
    auto main = makeRepo("Projects/main");
    commit(main);
    git({"worktree", "add", "-q", "-b", "other", (home() / "Projects" / "linked").string()}, main);
    EXPECT_EQ(readAbbreviatedHead((home() / "Projects" / "linked").string()), std::nullopt);
    auto s = scanner();
    auto linked = awaitOn(io_, s.inspectRepository("linked", (home() / "Projects" / "linked").string()));
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->currentBranch, "other");
    EXPECT_EQ(readAbbreviatedHead(main.string()), "main");
}

// The origin URL read from the config files must be what git prints, run
// as the scanner runs it; what the reader does not understand goes to git.
TEST_F(ScannerTest, OriginUrlFromTheFilesIsWhatGitPrints) {
    struct Case {
        std::string name;
        std::string local;   // appended to the config git init writes
        std::string system;  // git's system file
        bool readFromFiles;
    };
    std::vector<Case> cases = {
        {"plain", "[remote \"origin\"]\n\turl = https://example.com/a.git\n", "", true},
        {"no remote", "", "", true},
        {"another remote only", "[remote \"upstream\"]\n\turl = https://example.com/u.git\n", "", true},
        {"a subsection is case-sensitive", "[remote \"Origin\"]\n\turl = https://example.com/b.git\n", "", true},
        {"section and key are not", "[REMOTE \"origin\"]\n\tURL = https://example.com/c.git\n", "", true},
        {"the old subsection form", "[Remote.Origin]\n\turl = https://example.com/d.git\n", "", true},
        {"the last value wins",
         "[remote \"origin\"]\n\turl = https://example.com/1.git\n[remote \"origin\"]\n\turl = "
         "https://example.com/2.git\n",
         "", true},
        {"quotes, escapes and inner spaces", "[remote \"origin\"]\n\turl = \"/srv/my  repo\" \\\"x\\\"\\ty  z\t\n", "",
         true},
        {"comments", "; one\n# two\n[remote \"origin\"] # three\n\turl = /srv/r.git ; four\n", "", true},
        {"a quoted comment sign", "[remote \"origin\"]\n\turl = \"/srv/#r;.git\"\n", "", true},
        {"a continuation line", "[remote \"origin\"]\n\turl = /srv/a\\\nb.git\n", "", true},
        {"CR LF lines", "[remote \"origin\"]\r\n\turl = /srv/crlf.git\r\n", "", true},
        {"a key on the section's line", "[remote \"origin\"] url = /srv/same-line.git\n", "", true},
        {"a key without a value", "[remote \"origin\"]\n\turl = /srv/x.git\n\turl\n", "", true},
        {"an escaped quote in the subsection", "[remote \"ori\\gin\"]\n\turl = /srv/esc.git\n", "", true},
        {"credentials in the URL", "[remote \"origin\"]\n\turl = https://u:secret@example.com/r.git\n", "", true},
        {"the system file alone", "", "[remote \"origin\"]\n\turl = /srv/system.git\n", true},
        {"the repository over the system file", "[remote \"origin\"]\n\turl = /srv/local.git\n",
         "[remote \"origin\"]\n\turl = /srv/system.git\n", true},
        {"an include", "[include]\n\tpath = other\n[remote \"origin\"]\n\turl = /srv/i.git\n", "", false},
        {"a conditional include", "[includeIf \"gitdir:/\"]\n\tpath = other\n", "", false},
        {"an include in the system file", "", "[include]\n\tpath = /nowhere\n", false},
        {"an unknown escape", "[remote \"origin\"]\n\turl = /srv/\\q.git\n", "", false},
        {"an unclosed quote", "[remote \"origin\"]\n\turl = \"/srv/q.git\n", "", false},
        {"a broken section", "[remote \"origin\n\turl = /srv/b.git\n", "", false},
        {"bytes that are not UTF-8", "[remote \"origin\"]\n\turl = /srv/\xff.git\n", "", true},
    };
    int index = 0;
    for (const auto& c : cases) {
        auto dir = makeRepo("Projects/config" + std::to_string(index++));
        std::ofstream(dir / ".git" / "config", std::ios::app | std::ios::binary) << c.local;
        auto systemFile = temp_ / ("system" + std::to_string(index));
        std::ofstream(systemFile, std::ios::binary) << c.system;
        std::string printed =
            gitPrints(dir, "config --get remote.origin.url", "GIT_CONFIG_SYSTEM=" + shellQuoted(systemFile.string()));
        std::optional<std::string> expected;
        if (!printed.empty() && isValidUtf8(printed)) expected = redactUrlCredentials(printed);

        auto answer = readConfigValue(dir.string(), c.system, "remote.origin.url");
        EXPECT_EQ(answer.known, c.readFromFiles) << c.name;
        RepoScanner::Options options;
        options.systemGitConfig = systemFile.string();
        auto s = scanner(options);
        auto repo = awaitOn(io_, s.inspectRepository("case", dir.string()));
        ASSERT_TRUE(repo) << c.name;
        // Where git answers, it reads the machine's system file, not ours.
        if (c.readFromFiles || c.system.empty()) {
            EXPECT_EQ(repo->remoteUrl, expected) << c.name;
        }
    }
}

// A scan that runs out of time answers with what it has found by then.
TEST_F(ScannerTest, AScanPastItsTimeLimitAnswersWhatItFound) {
    for (int i = 0; i < 3; ++i) makeRepo("Projects/fast" + std::to_string(i));
    auto slow = makeRepo("Projects/slow");
    git({"config", "extensions.worktreeConfig", "true"}, slow);  // not the plain layout: git must answer
    auto hangingGit = temp_ / "hanging-git";
    std::ofstream(hangingGit) << "#!/bin/sh\nexec sleep 30\n";
    fs::permissions(hangingGit, fs::perms::owner_all);
    ToolPaths tools;
    tools.git = hangingGit.string();
    RepoScanner s(processes_, pool_.get_executor(), clock_, home().string(), tools);
    s.globalTimeoutSeconds = 1;
    auto started = std::chrono::steady_clock::now();
    auto repos = scan(s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, bexil::testing::scaled(std::chrono::seconds(15)));
    std::vector<std::string> names;
    for (auto& r : repos) names.push_back(r.name);
    EXPECT_EQ(std::count(names.begin(), names.end(), "fast0") + std::count(names.begin(), names.end(), "fast1") +
                  std::count(names.begin(), names.end(), "fast2"),
              3);
}

TEST_F(ScannerTest, NothingFoundIsAnEmptyList) {
    auto s = scanner();
    EXPECT_EQ(ScannedRepo::encodeList(scan(s)), "[]");
}

TEST_F(ScannerTest, StopsInspectingOnceStopped) {
    auto repo = makeRepo("Projects/x");
    auto s = scanner();
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(awaitOn(io_, s.inspectRepository("x", repo.string(), stop.get_token())), std::nullopt);
}

}  // namespace
}  // namespace bexil::workspace::testing
