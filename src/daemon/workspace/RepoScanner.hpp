#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/workspace/ProcessRunner.hpp"
#include "daemon/workspace/ScannedRepo.hpp"
#include "platform/ToolPaths.hpp"
#include "shared/util/OnceValue.hpp"

namespace bexil::workspace {

struct RepoScannerOptions {
    // Repositories inspected at the same time: enough to hide git's start
    // time, few enough not to flood the machine with processes.
    std::size_t maxParallel = 8;
    // Executables whose presence means git is installed; empty: the
    // tool table's git.
    std::vector<std::string> gitCandidates;
    // Git's system config file, which the git calls read too.
    std::string systemGitConfig = "/etc/gitconfig";
};

// Finds the git repositories one level below the usual project folders of
// the home folder. One scanner serves one request. Listings and file tests
// run on `blocking`; git calls never block a thread.
class RepoScanner {
public:
    using Options = RepoScannerOptions;

    RepoScanner(ProcessRunner& processes, boost::asio::any_io_executor blocking, Clock& clock, std::string homeFolder,
                ToolPaths tools = {}, Options options = {});

    std::vector<std::string> scanDirs{"~/Desktop", "~/Documents", "~/Projects", "~/Developer", "~/Code",
                                      "~/repos",   "~/dev",       "~/work",     "~/src",       "~"};
    int globalTimeoutSeconds = 20;
    int gitTimeoutSeconds = 2;

    // Computed once, on first read.
    bool gitAvailable();

    // The sorted repositories; once the time limit passes, those inspected
    // by then. Never fails.
    boost::asio::awaitable<std::vector<ScannedRepo>> scan();
    boost::asio::awaitable<std::vector<ScannedRepo>> scanDirectories(std::stop_token stop = {});
    // Nothing once `stop` is requested.
    boost::asio::awaitable<std::optional<ScannedRepo>> inspectRepository(std::string name, std::string path,
                                                                         std::stop_token stop = {});
    // Git's trimmed standard output; nothing when it cannot start, prints
    // nothing or prints bytes that are not UTF-8.
    boost::asio::awaitable<std::optional<std::string>> runGit(std::vector<std::string> arguments, std::string folder,
                                                              std::stop_token stop = {});
    static std::optional<std::string> guessStack(const std::string& path);
    static bool isSkippedName(std::string_view name);

private:
    // What a candidate's own files say; on the blocking pool.
    struct FileFindings {
        bool isRepository = false;
        // The origin URL as read from the files (redacted later), where
        // they allow it; the branch likewise.
        bool originKnown = false;
        ScannedRepo repo;
    };
    std::vector<std::pair<std::string, std::string>> listCandidates() const;
    std::string expand(const std::string& path) const;
    FileFindings readFiles(const std::string& name, const std::string& path);
    // Asks git what the files could not answer.
    boost::asio::awaitable<std::optional<ScannedRepo>> finishRepository(FileFindings findings, std::stop_token stop);

    ProcessRunner& processes_;
    boost::asio::any_io_executor blocking_;
    Clock& clock_;
    std::string home_;
    ToolPaths tools_;
    Options options_;
    OnceValue<bool> gitAvailable_;
    OnceValue<std::optional<std::string>> systemGitConfig_;
};

}  // namespace bexil::workspace
