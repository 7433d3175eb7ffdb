// The phone's workspace requests against the tools that do the same work
// alone, side by side on the same trees: the file tree against `fdfind -H
// -I` (default threads and one), the repository scan against `find` + `git rev-parse`, each git
// request against the raw git calls it makes, and the head of a 1 GB file.
// bench/workspace.sh runs this and prints the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "daemon/workspace/GitFileRequests.hpp"
#include "daemon/workspace/RepoScanner.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "support/RunAwaitable.hpp"

extern char** environ;

namespace {

using namespace bexil;
using namespace bexil::workspace;
namespace fs = std::filesystem;

// Runs a program to its end with its output read whole, the way a caller
// that wants the output must.
std::size_t runRaw(const std::vector<std::string>& argv, const std::string& folder = {}) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::size_t total = 0;
    char buffer[65536];
    for (ssize_t n; rc == 0 && (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) total += std::size_t(n);
    ::close(pipeFds[0]);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return total;
}

// The trees, made once per run and removed at its end.
struct Trees {
    fs::path root;
    fs::path files, home, largeHome, repo, bigFile;

    Trees() {
        char pattern[] = "/tmp/bexil-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        files = root / "tree";
        home = root / "home";
        largeHome = root / "large-home";
        repo = root / "repo";
        bigFile = root / "big.txt";

        for (int d = 0; d < 1000; ++d) {
            auto folder = files / ("pkg" + std::to_string(d / 100)) / ("mod" + std::to_string(d));
            fs::create_directories(folder);
            for (int f = 0; f < 100; ++f) std::ofstream(folder / ("file" + std::to_string(f) + ".ts"));
        }
        for (int r = 0; r < 500; ++r) {
            auto folder = home / "Projects" / ("repo" + std::to_string(r));
            fs::create_directories(folder);
            runRaw({"git", "init", "-q", "-b", "main", folder.string()});
            runRaw({"git", "-c", "user.name=B", "-c", "user.email=b@example.com", "commit", "-q", "--allow-empty", "-m",
                    "start"},
                   folder.string());
            if (r % 3 == 0) std::ofstream(folder / "package.json") << "{}";
            std::ofstream(folder / ".git" / "config", std::ios::app)
                << "[remote \"origin\"]\n\turl = https://example.com/repo" << r << ".git\n";
        }
        // A large home: 2,000 repositories, each a copy of one with a commit
        // and an origin, beside 20,000 plain folders.
        auto model = home / "Projects" / "repo0";
        fs::create_directories(largeHome / "Projects");
        for (int r = 0; r < 2000; ++r)
            fs::copy(model, largeHome / "Projects" / ("repo" + std::to_string(r)), fs::copy_options::recursive);
        for (int f = 0; f < 20000; ++f)
            fs::create_directories(largeHome / "Documents" / ("folder" + std::to_string(f)));
        fs::create_directories(repo);
        runRaw({"git", "init", "-q", "-b", "main"}, repo.string());
        for (int c = 0; c < 40; ++c) {
            std::ofstream(repo / ("f" + std::to_string(c % 8) + ".txt"), std::ios::app) << "line " << c << "\n";
            runRaw({"git", "add", "-A"}, repo.string());
            runRaw({"git", "-c", "user.name=B", "-c", "user.email=b@example.com", "commit", "-q", "-m",
                    "change " + std::to_string(c)},
                   repo.string());
        }
        runRaw({"git", "branch", "dev"}, repo.string());
        std::ofstream(repo / "f1.txt", std::ios::app) << "uncommitted\n";
        // Sparse: the disk holds almost nothing, the reader sees 1 GB.
        std::ofstream(bigFile) << "head of a large log\n";
        fs::resize_file(bigFile, std::uintmax_t(1) << 30);
    }
    ~Trees() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Trees& trees() {
    static Trees t;
    return t;
}

// The request side: an io_context for the awaiting coroutines, a pool for
// child pipes and file walks.
struct Service {
    boost::asio::io_context io;
    boost::asio::thread_pool pool{4};
    PosixProcessLauncher launcher;
    SystemClock clock;
    ProcessRunner processes{launcher, pool.get_executor(), clock};
    GitCommandRunner git{
        processes, ToolPaths{},
        EnvironmentMap{{"PATH", "/usr/bin:/bin"}, {"HOME", trees().home.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}}};
    std::set<std::string, std::less<>> registered{trees().root.string()};
    GitFileRequests requests{GitFileRequests::Services{
        git, clock, pool.get_executor(), [](std::string_view p) { return std::string(p); },
        [this](const std::string& p) {
            return isPathInWorkspace(p, registered, {}, [](std::string_view q) { return std::string(q); });
        },
        [](std::string) {}}};

    std::size_t handle(WSAction action, WSPacket::Payload payload) {
        auto reply = bexil::testing::runAwaitable(io, requests.handle(WSPacket(action, std::move(payload))),
                                                  std::chrono::minutes(2));
        if (!reply) throw std::runtime_error("no reply");
        return reply->encode().size();
    }
};

Service& service() {
    static Service s;
    return s;
}

void FileTree_Ours(benchmark::State& state) {
    auto& s = service();
    std::size_t bytes = 0;
    for (auto _ : state) bytes = s.handle(WSAction::fileTree, {{"path", trees().files.string()}});
    state.counters["reply_bytes"] = double(bytes);
}
void FileTree_Fdfind(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(runRaw({"fdfind", "-H", "-I", ".", trees().files.string()}));
}
// fdfind's thread pool costs more than it gains on a tree this size on a
// busy machine; one thread is the fairer of its two figures.
void FileTree_FdfindOneThread(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(runRaw({"fdfind", "-j1", "-H", "-I", ".", trees().files.string()}));
}

void RepoScan_Ours(benchmark::State& state) {
    auto& s = service();
    std::size_t found = 0;
    for (auto _ : state) {
        RepoScanner scanner(s.processes, s.pool.get_executor(), s.clock, trees().home.string());
        auto repos = bexil::testing::runAwaitable(s.io, scanner.scan(), std::chrono::minutes(2));
        found = repos.size();
    }
    state.counters["repos"] = double(found);
}
void RepoScan_LargeHome(benchmark::State& state) {
    auto& s = service();
    std::size_t found = 0;
    for (auto _ : state) {
        RepoScanner scanner(s.processes, s.pool.get_executor(), s.clock, trees().largeHome.string());
        auto repos = bexil::testing::runAwaitable(s.io, scanner.scan(), std::chrono::minutes(2));
        found = repos.size();
    }
    state.counters["repos"] = double(found);
}
void RepoScan_FindRevParse(benchmark::State& state) {
    // The same parallelism as the scanner.
    std::string script = "find '" + (trees().home / "Projects").string() +
                         "' -mindepth 1 -maxdepth 1 -type d -print0 | xargs -0 -P 8 -I{} git -C {} rev-parse "
                         "--abbrev-ref HEAD";
    for (auto _ : state) benchmark::DoNotOptimize(runRaw({"/bin/sh", "-c", script}));
}
// The same walk with git answering both questions for each repository
// (origin URL and branch), as it does for the scanner where a repository's
// files are not in the plain layout.
void RepoScan_FindBothGitCalls(benchmark::State& state) {
    std::string script = "find '" + (trees().home / "Projects").string() +
                         "' -mindepth 1 -maxdepth 1 -type d -printf '%p config --get remote.origin.url\\n%p "
                         "rev-parse --abbrev-ref HEAD\\n' | xargs -P 8 -L 1 git -C";
    for (auto _ : state) benchmark::DoNotOptimize(runRaw({"/bin/sh", "-c", script}));
}

// Each git request against the git calls it makes, one after another.
struct GitCase {
    WSAction action;
    WSPacket::Payload payload;
    std::vector<std::vector<std::string>> raw;
};

std::vector<GitCase> gitCases() {
    return {
        {WSAction::gitHistory, {}, {{"git", "log", "--oneline", "--format=%H%x1f%s%x1f%ai%x1f%an", "-20"}}},
        {WSAction::gitDiff, {}, {{"git", "status", "--porcelain"}, {"git", "diff", "--stat"}, {"git", "diff"}}},
        {WSAction::gitBranches,
         {},
         {{"git", "rev-parse", "--abbrev-ref", "HEAD"},
          {"git", "branch", "--format=%(refname:short)"},
          {"git", "branch", "-r", "--format=%(refname:short)"}}},
        {WSAction::gitFileDiff, {{"file", "f1.txt"}}, {{"git", "diff", "-U3", "--", "f1.txt"}}},
    };
}

void Git_Ours(benchmark::State& state) {
    auto& s = service();
    GitCase c = gitCases()[std::size_t(state.range(0))];
    c.payload["path"] = trees().repo.string();
    for (auto _ : state) benchmark::DoNotOptimize(s.handle(c.action, c.payload));
    state.SetLabel(std::string(rawValue(c.action)));
}
void Git_Raw(benchmark::State& state) {
    GitCase c = gitCases()[std::size_t(state.range(0))];
    for (auto _ : state)
        for (const auto& call : c.raw) benchmark::DoNotOptimize(runRaw(call, trees().repo.string()));
    state.SetLabel(std::string(rawValue(c.action)));
}

void ReadHeadOf1GBFile(benchmark::State& state) {
    auto& s = service();
    std::size_t bytes = 0;
    for (auto _ : state) bytes = s.handle(WSAction::fileRead, {{"path", trees().root.string()}, {"file", "big.txt"}});
    state.counters["reply_bytes"] = double(bytes);
}

BENCHMARK(FileTree_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(FileTree_Fdfind)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(FileTree_FdfindOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(RepoScan_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(RepoScan_LargeHome)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(RepoScan_FindRevParse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(RepoScan_FindBothGitCalls)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(Git_Ours)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Git_Raw)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadHeadOf1GBFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
