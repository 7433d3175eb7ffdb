/*
 * Lists and switches branches, pulls, stages and discards by running git in the workspace folder,
 * with git's output as the error when a command fails. Checkout and pull touch the whole tree, so
 * they ask repositoryTopAbove first and refuse where the workspace is part of a larger repository.
 * Stage and discard also work there, because they confine themselves to checked names or to "."
 * after a "--". An empty file list means the whole folder to both of them, so it must never stand
 * for "no files".
 */
#include "daemon/workspace/GitTreeOperations.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "daemon/workspace/GitRepositoryTop.hpp"
#include "daemon/workspace/ReplyBudget.hpp"
#include "daemon/workspace/WorkspacePaths.hpp"

namespace bexil::workspace {
namespace asio = boost::asio;

namespace {

using Payload = WSPacket::Payload;

WSPacket failure(WSAction action, const WSPacket& request, std::string error, Payload extra = {}) {
    return ReplyBudget::failure(action, request, std::move(error), std::move(extra), {"error", "output"});
}

// The common ending for commands whose output matters only on failure; on success it is dropped.
WSPacket outcome(WSAction action, const WSPacket& request, const GitResult& result) {
    if (!result.success) return failure(action, request, result.output);
    return WSPacket(action, Payload{{"success", "true"}}, request.id());
}

// Blank lines are skipped, so "a\n\nb\n" gives "a" and "b". The views point into `text`, which has
// to outlive them.
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        // After the last line `start` is one past the size, which ends the loop.
        start = end + 1;
    }
    return lines;
}

// Only the exact text "true" switches a flag on; an absent flag, "1" or "True" leaves it off.
bool isOn(std::optional<std::string_view> flag) { return flag && *flag == "true"; }

// Every name resolves inside `folder`, as a file:read name must; git would
// also take "../x" from a folder below the repository's top.
bool allInside(const std::string& folder, const std::vector<std::string>& files) {
    // An empty list passes, which lets requests for the whole folder through. One name outside
    // refuses the entire request before git has changed anything.
    return std::all_of(files.begin(), files.end(),
                       [&](const std::string& file) { return resolvePathInWorkspace(folder, file).has_value(); });
}

}  // namespace

GitTreeOperations::GitTreeOperations(GitCommandRunner& git) : git_(git) {}

// Absent or empty input gives an empty list, which callers take as the whole folder. Otherwise
// empty pieces are kept: "a,,b" gives three entries, the middle one empty.
std::vector<std::string> GitTreeOperations::fileList(std::optional<std::string_view> files) {
    std::vector<std::string> entries;
    if (!files || files->empty()) return entries;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = files->find(',', start);
        if (comma == std::string_view::npos) {
            entries.emplace_back(files->substr(start));
            return entries;
        }
        entries.emplace_back(files->substr(start, comma - start));
        start = comma + 1;
    }
}

// Local names come first, then the remote ones not yet listed. With a local "main" and remote
// "origin/main" and "origin/dev" the result is ["main","dev"]. Names from other remotes keep their
// prefix, so "upstream/dev" is an entry of its own.
std::string GitTreeOperations::branchListJson(std::string_view localOutput, std::string_view remoteOutput) {
    std::vector<std::string> names;
    for (auto line : nonEmptyLines(localOutput)) names.emplace_back(line);
    for (auto line : nonEmptyLines(remoteOutput)) {
        if (line.find("HEAD") != std::string_view::npos) continue;
        std::string name(line);
        // Only the leading remote name goes: "origin/" inside a branch name
        // is part of that name.
        if (name.starts_with("origin/")) name.erase(0, 7);
        // The comparison has to come after the prefix is removed, or "origin/main" would not match
        // the local "main".
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    boost::json::array array;
    for (auto& name : names) array.emplace_back(name);
    return boost::json::serialize(array);
}

asio::awaitable<WSPacket> GitTreeOperations::branches(std::string folder, WSPacket request) {
    constexpr auto action = WSAction::gitBranchesResult;
    auto naming = git_.runReadOnlyGitCommand({"rev-parse", "--abbrev-ref", "HEAD"}, folder);
    GitResult current = co_await std::move(naming);
    if (!current.success) {
        // A branch without commits yet still has a name.
        auto symbolic = git_.runReadOnlyGitCommand({"symbolic-ref", "--short", "--quiet", "HEAD"}, folder);
        GitResult unborn = co_await std::move(symbolic);
        // The first command's output is the one reported, because --quiet keeps symbolic-ref
        // silent when HEAD is not a symbolic ref.
        if (!unborn.success) co_return failure(action, request, current.output);
        // From here on the unborn branch's name serves as the current one, and the listings run as
        // usual.
        current = std::move(unborn);
    }
    auto listingLocal = git_.runReadOnlyGitCommand({"branch", "--format=%(refname:short)"}, folder);
    GitResult local = co_await std::move(listingLocal);
    if (!local.success) co_return failure(action, request, local.output);
    // lstrip keeps "origin/HEAD" whole where some git versions shorten it to
    // a bare "origin" that would pass for a branch.
    auto listingRemote = git_.runReadOnlyGitCommand({"branch", "-r", "--format=%(refname:lstrip=2)"}, folder);
    GitResult remote = co_await std::move(listingRemote);
    if (!remote.success) co_return failure(action, request, remote.output);
    Payload payload{{"current", std::move(current.output)},
                    {"branches", branchListJson(local.output, remote.output)},
                    {"success", "true"}};
    co_return WSPacket(action, std::move(payload), request.id());
}

asio::awaitable<WSPacket> GitTreeOperations::checkout(std::string folder, WSPacket request) {
    constexpr auto action = WSAction::gitCheckoutResult;
    std::string branch(request.value("branch").value_or(""));
    // The name stands before the "--" in the command below, so git would read a leading "-" as an
    // option.
    if (branch.starts_with("-")) co_return failure(action, request, "Invalid branch name");
    auto finding = repositoryTopAbove(git_, folder);
    // This must be settled before the switch, which rewrites files across the whole tree.
    if (auto top = co_await std::move(finding))
        co_return failure(action, request, outsideWorkspaceRefusal(*top), Payload{{"branch", branch}});
    // The "--" makes git take the name as a branch only: a name that is
    // also a path (".", a file) never restores files over local changes.
    auto switching = git_.runGitCommand({"checkout", branch, "--"}, folder);
    GitResult result = co_await std::move(switching);
    if (!result.success) co_return failure(action, request, result.output, Payload{{"branch", branch}});
    co_return WSPacket(action, Payload{{"branch", branch}, {"success", "true"}}, request.id());
}

asio::awaitable<WSPacket> GitTreeOperations::pull(std::string folder, WSPacket request) {
    constexpr auto action = WSAction::gitPullResult;
    auto finding = repositoryTopAbove(git_, folder);
    if (auto top = co_await std::move(finding)) {
        std::string refusal = outsideWorkspaceRefusal(*top);
        // The text goes out twice, as "error" and as "output", so a client that shows just the
        // output still sees the reason.
        co_return failure(action, request, refusal, Payload{{"output", refusal}});
    }
    auto pulling = git_.runGitCommand({"pull"}, folder);
    GitResult result = co_await std::move(pulling);
    if (!result.success) co_return failure(action, request, result.output, Payload{{"output", result.output}});
    // What a pull prints has no fixed bound, so even the successful reply is fitted to the packet.
    co_return ReplyBudget::fit(action, request.id(), Payload{{"output", result.output}, {"success", "true"}},
                               {"output"});
}

asio::awaitable<WSPacket> GitTreeOperations::stage(std::string folder, WSPacket request) {
    constexpr auto action = WSAction::gitStageResult;
    auto files = fileList(request.value("files"));
    if (!allInside(folder, files)) co_return failure(action, request, "Invalid path");
    std::vector<std::string> args{"add"};
    if (files.empty()) {
        // "." is the whole tree at the repository's top, and only the
        // workspace below it.
        args.insert(args.end(), {"-A", "--", "."});
    } else {
        // Everything after "--" is a path to git, even a name that starts with "-".
        args.push_back("--");
        args.insert(args.end(), files.begin(), files.end());
    }
    auto adding = git_.runGitCommand(std::move(args), folder);
    GitResult result = co_await std::move(adding);
    co_return outcome(action, request, result);
}

// The file list and `staged` choose among four cases: unstage the named files, restore the named
// files, unstage the whole folder, or restore the whole folder. Unstaging leaves the files on disk
// as they are. `includeUntracked` matters only in the last case: a named file that is untracked is
// deleted without it.
asio::awaitable<WSPacket> GitTreeOperations::discard(std::string folder, WSPacket request) {
    constexpr auto action = WSAction::gitDiscardResult;
    auto files = fileList(request.value("files"));
    bool staged = isOn(request.value("staged"));
    bool includeUntracked = isOn(request.value("includeUntracked"));
    if (!allInside(folder, files)) co_return failure(action, request, "Invalid path");

    if (!files.empty() && staged) {
        std::vector<std::string> args{"reset", "HEAD", "--"};
        args.insert(args.end(), files.begin(), files.end());
        auto resetting = git_.runGitCommand(std::move(args), folder);
        GitResult result = co_await std::move(resetting);
        co_return outcome(action, request, result);
    }
    if (!files.empty()) {
        bool allSucceeded = true;
        std::string lastError;
        // The files are handled one at a time because tracked and untracked ones need different
        // commands, and one checkout naming them all would fail as a whole on a single unknown
        // path.
        for (const auto& entry : files) {
            // --error-unmatch turns a path the index does not know into a failure, which is how
            // tracked files are told from the rest.
            auto probing = git_.runGitCommand({"ls-files", "--error-unmatch", "--", entry}, folder);
            GitResult tracked = co_await std::move(probing);
            // A tracked file is restored from the index, so changes already staged survive. An
            // untracked one has no earlier content, so discarding it means removing it: -f because
            // git clean refuses without it by default, -d to take directories too.
            std::vector<std::string> args = tracked.success ? std::vector<std::string>{"checkout", "--", entry}
                                                            : std::vector<std::string>{"clean", "-fd", "--", entry};
            auto restoring = git_.runGitCommand(std::move(args), folder);
            GitResult result = co_await std::move(restoring);
            // A failure does not end the loop. If the first of three files fails, the other two
            // are still discarded and the reply is a failure with the first one's text; after
            // several failures the last text is sent.
            if (!result.success) {
                allSucceeded = false;
                lastError = std::move(result.output);
            }
        }
        if (allSucceeded) co_return WSPacket(action, Payload{{"success", "true"}}, request.id());
        co_return failure(action, request, std::move(lastError));
    }
    if (staged) {
        auto resetting = git_.runGitCommand({"reset", "HEAD", "--", "."}, folder);
        GitResult result = co_await std::move(resetting);
        co_return outcome(action, request, result);
    }
    // The content comes from the index, so staged changes stay in place.
    auto restoring = git_.runGitCommand({"checkout", "--", "."}, folder);
    GitResult restore = co_await std::move(restoring);
    if (!includeUntracked) co_return outcome(action, request, restore);
    // The clean runs even if the restore failed: in a folder with no tracked files the checkout
    // finds nothing to match, yet the untracked files still have to go. New files that are already
    // staged count as tracked and are left alone.
    auto cleaning = git_.runGitCommand({"clean", "-fd", "--", "."}, folder);
    GitResult clean = co_await std::move(cleaning);
    if (restore.success && clean.success) co_return WSPacket(action, Payload{{"success", "true"}}, request.id());
    if (clean.success) co_return failure(action, request, restore.output);
    // The clean has failed here. If the restore failed as well, its output comes first, in the
    // order the commands ran.
    co_return failure(action, request, (restore.success ? std::string() : restore.output) + clean.output);
}

}  // namespace bexil::workspace
