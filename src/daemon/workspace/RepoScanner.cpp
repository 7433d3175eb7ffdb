#include "daemon/workspace/RepoScanner.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/workspace/GitCommandRunner.hpp"
#include "daemon/workspace/GitHeadFile.hpp"
#include "daemon/workspace/UrlRedaction.hpp"
#include "platform/ExecutableFile.hpp"
#include "shared/util/UnicodeText.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil::workspace {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOriginKey = "remote.origin.url";
// Candidates a worker tests in one trip to the pool: enough that the trip
// costs little beside the tests, few enough to keep every thread busy.
constexpr std::size_t kCandidatesPerTrip = 16;

constexpr std::array<std::string_view, 10> kSkippedNames = {"node_modules", "Library", ".Trash",   "Applications",
                                                            "Movies",       "Music",   "Pictures", "Public",
                                                            "Downloads",    "Caches"};

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Git's standard output as the scanner keeps it: trimmed, and nothing where
// it is empty or not UTF-8.
std::optional<std::string> keptOutput(std::string_view output) {
    if (!isValidUtf8(output)) return std::nullopt;
    auto trimmed = trimWhitespaceAndNewlines(output);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

RepoScanner::RepoScanner(ProcessRunner& processes, asio::any_io_executor blocking, Clock& clock, std::string homeFolder,
                         ToolPaths tools, Options options)
    : processes_(processes),
      blocking_(std::move(blocking)),
      clock_(clock),
      home_(std::move(homeFolder)),
      tools_(std::move(tools)),
      options_(std::move(options)) {
    if (options_.gitCandidates.empty()) options_.gitCandidates.push_back(tools_.git);
    if (options_.maxParallel == 0) options_.maxParallel = 1;
}

bool RepoScanner::isSkippedName(std::string_view name) {
    return std::find(kSkippedNames.begin(), kSkippedNames.end(), name) != kSkippedNames.end();
}

bool RepoScanner::gitAvailable() {
    return gitAvailable_.get([this] {
        return std::any_of(options_.gitCandidates.begin(), options_.gitCandidates.end(),
                           [](const std::string& path) { return isExecutableFile(path); });
    });
}

std::string RepoScanner::expand(const std::string& path) const {
    if (path == "~") return home_;
    if (path.starts_with("~/")) return home_ + path.substr(1);
    return path;
}

std::vector<std::pair<std::string, std::string>> RepoScanner::listCandidates() const {
    std::vector<std::pair<std::string, std::string>> candidates;
    std::set<std::string> seen;
    for (const auto& dir : scanDirs) {
        std::string folder = expand(dir);
        if (!exists(folder)) continue;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (name.starts_with(".") || isSkippedName(name)) continue;
            std::string path = folder + "/" + name;
            // Whether it holds a ".git" is asked on the pool, with the rest.
            if (seen.insert(path).second) candidates.emplace_back(std::move(name), std::move(path));
        }
    }
    return candidates;
}

std::optional<std::string> RepoScanner::guessStack(const std::string& path) {
    struct Rule {
        std::string_view entry, stack;
    };
    static constexpr Rule kRules[] = {
        {"app.json", "mobile"},          {"ios", "mobile"},         {"next.config.js", "web"},
        {"next.config.mjs", "web"},      {"next.config.ts", "web"}, {"vite.config.ts", "web"},
        {"vite.config.js", "web"},       {"package.json", "web"},   {"Package.swift", ""},
        {"requirements.txt", "backend"}, {"go.mod", "backend"},     {"Cargo.toml", "backend"},
    };
    for (const auto& rule : kRules) {
        if (!exists(path + "/" + std::string(rule.entry))) continue;
        if (rule.stack.empty()) return exists(path + "/Sources") ? "backend" : "mobile";
        return std::string(rule.stack);
    }
    return std::nullopt;
}

asio::awaitable<std::optional<std::string>> RepoScanner::runGit(std::vector<std::string> arguments, std::string folder,
                                                                std::stop_token stop) {
    ProcessCommand command;
    command.executable = tools_.git;
    command.arguments = GitCommandRunner::readOnlyArguments(std::move(arguments));
    command.environment = GitCommandRunner::readOnlyEnvironment({{"GIT_TERMINAL_PROMPT", "0"}});
    command.workingDirectory = std::move(folder);
    command.stdinMode = StdioMode::null;
    command.stdoutMode = StdioMode::pipe;
    command.stderrMode = StdioMode::null;
    ProcessLimits limits;
    // A probe of each repository's state, bounded as the scan is: one
    // repository that hangs must not hold the whole list.
    limits.deadline = std::chrono::seconds(gitTimeoutSeconds);
    limits.signal = ProcessSignal::terminate;
    auto running = processes_.run(std::move(command), limits, stop);
    ProcessOutcome outcome = co_await std::move(running);
    if (outcome.launchError) co_return std::nullopt;
    co_return keptOutput(outcome.output);
}

RepoScanner::FileFindings RepoScanner::readFiles(const std::string& name, const std::string& path) {
    FileFindings findings;
    if (!exists(path + "/.git")) return findings;
    findings.isRepository = true;
    findings.repo.name = name;
    findings.repo.path = path;
    if (gitAvailable()) {
        // Git's own answers, read from the files where they are in the plain
        // layout (checked once for both): no process per repository.
        if (auto repository = openPlainRepository(path)) {
            const auto& systemConfig =
                systemGitConfig_.get([this] { return readSystemGitConfig(options_.systemGitConfig); });
            if (systemConfig) {
                auto answer = readConfigValue(*repository, *systemConfig, kOriginKey);
                if (answer.known) {
                    findings.originKnown = true;
                    if (answer.value) findings.repo.remoteUrl = keptOutput(*answer.value);
                }
            }
            findings.repo.currentBranch = readAbbreviatedHead(*repository);
        }
    }
    findings.repo.stack = guessStack(path);
    return findings;
}

asio::awaitable<std::optional<ScannedRepo>> RepoScanner::finishRepository(FileFindings findings, std::stop_token stop) {
    if (!findings.isRepository) co_return std::nullopt;
    ScannedRepo repo = std::move(findings.repo);
    // Read before the time ran out, it is part of the answer; git is asked
    // only while there is time.
    if (gitAvailable() && !stop.stop_requested()) {
        if (!findings.originKnown) {
            auto reading = runGit({"config", "--get", std::string(kOriginKey)}, repo.path, stop);
            repo.remoteUrl = co_await std::move(reading);
        }
        if (!repo.currentBranch) {
            auto naming = runGit({"rev-parse", "--abbrev-ref", "HEAD"}, repo.path, stop);
            repo.currentBranch = co_await std::move(naming);
        }
    }
    // A token kept in the remote URL stays on this computer.
    if (repo.remoteUrl) repo.remoteUrl = redactUrlCredentials(*repo.remoteUrl);
    co_return repo;
}

asio::awaitable<std::optional<ScannedRepo>> RepoScanner::inspectRepository(std::string name, std::string path,
                                                                           std::stop_token stop) {
    if (stop.stop_requested()) co_return std::nullopt;
    auto reading =
        runOn(blocking_, [this, name = std::move(name), path = std::move(path)] { return readFiles(name, path); });
    auto findings = co_await std::move(reading);
    auto finishing = finishRepository(std::move(findings), stop);
    co_return co_await std::move(finishing);
}

asio::awaitable<std::vector<ScannedRepo>> RepoScanner::scanDirectories(std::stop_token stop) {
    auto strand = asio::make_strand(blocking_);
    auto body = [this, strand, stop]() -> asio::awaitable<std::vector<ScannedRepo>> {
        struct Shared {
            std::vector<std::pair<std::string, std::string>> candidates;
            std::size_t next = 0;
            std::size_t running = 0;
            // By the candidate's place, so the answer's order does not
            // depend on which worker finished first.
            std::vector<std::optional<ScannedRepo>> found;
            asio::steady_timer allDone;
            explicit Shared(asio::any_io_executor ex) : allDone(ex, asio::steady_timer::time_point::max()) {}
        };
        auto shared = std::make_shared<Shared>(strand);
        shared->candidates = listCandidates();
        shared->found.resize(shared->candidates.size());
        std::size_t workers = std::min(options_.maxParallel, shared->candidates.size());
        shared->running = workers;
        for (std::size_t w = 0; w < workers; ++w) {
            // The file tests of a few candidates at a time run on the pool,
            // side by side with the other workers'; the strand keeps only
            // the bookkeeping and the git calls' awaiting.
            auto worker = [this, shared, stop]() -> asio::awaitable<void> {
                while (shared->next < shared->candidates.size() && !stop.stop_requested()) {
                    const std::size_t first = shared->next;
                    const std::size_t end = std::min(first + kCandidatesPerTrip, shared->candidates.size());
                    shared->next = end;
                    std::vector<std::pair<std::string, std::string>> batch(
                        shared->candidates.begin() + std::ptrdiff_t(first),
                        shared->candidates.begin() + std::ptrdiff_t(end));
                    auto reading =
                        runOn(blocking_,
                              [this, batch = std::move(batch), stop]() -> asio::awaitable<std::vector<FileFindings>> {
                                  // Queued: the pool runs work from one of its own
                                  // threads in place, which would be under the strand
                                  // here, and the workers would take turns.
                                  co_await asio::post(asio::use_awaitable);
                                  std::vector<FileFindings> read;
                                  read.reserve(batch.size());
                                  for (const auto& [name, path] : batch) {
                                      if (stop.stop_requested()) break;
                                      read.push_back(readFiles(name, path));
                                  }
                                  co_return read;
                              });
                    auto read = co_await std::move(reading);
                    for (std::size_t k = 0; k < read.size(); ++k) {
                        if (!read[k].isRepository) continue;
                        auto finishing = finishRepository(std::move(read[k]), stop);
                        shared->found[first + k] = co_await std::move(finishing);
                    }
                }
            };
            asio::co_spawn(strand, std::move(worker), [shared](std::exception_ptr) {
                if (--shared->running == 0) shared->allDone.cancel();
            });
        }
        if (workers > 0) {
            auto waiting = shared->allDone.async_wait(asio::as_tuple(asio::use_awaitable));
            co_await std::move(waiting);
        }
        std::vector<ScannedRepo> repos;
        for (auto& repo : shared->found)
            if (repo) repos.push_back(std::move(*repo));
        std::stable_sort(repos.begin(), repos.end(), [](const ScannedRepo& a, const ScannedRepo& b) {
            return lowercased(a.name) < lowercased(b.name);
        });
        co_return repos;
    };
    auto scanning = runOn(strand, std::move(body));
    auto repos = co_await std::move(scanning);
    co_return repos;
}

asio::awaitable<std::vector<ScannedRepo>> RepoScanner::scan() {
    auto limit = std::make_shared<std::stop_source>();
    auto timer =
        clock_.schedule(blocking_, std::chrono::seconds(globalTimeoutSeconds), [limit] { limit->request_stop(); });
    // Work already running winds down (its git calls are ended) before the
    // answer goes out with what was found by then.
    auto scanning = scanDirectories(limit->get_token());
    auto repos = co_await std::move(scanning);
    timer.reset();
    co_return repos;
}

}  // namespace bexil::workspace
