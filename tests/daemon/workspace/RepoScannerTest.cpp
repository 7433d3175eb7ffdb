#include "daemon/workspace/RepoScanner.hpp"

#include "GitFixture.hpp"
#include "shared/protocol/UnicodeText.hpp"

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
