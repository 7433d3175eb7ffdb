/*
 * Saves, compares, rolls back and lists the commits of a workspace by running git in its folder
 * and turning the output into one reply packet. Each operation is a coroutine that awaits its git
 * calls in order and leaves early through failure() when a call it depends on fails. Diff text is
 * cut to a character limit and then fitted to the packet, while history measures its JSON entry by
 * entry, so the array it sends is always complete JSON. Nothing is remembered between requests:
 * the members are just the runner, the clock and the executor for file reads.
 */
#include "daemon/workspace/GitHistoryOperations.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <boost/json.hpp>

#include "daemon/workspace/GitRepositoryTop.hpp"
#include "daemon/workspace/ReplyBudget.hpp"
#include "daemon/workspace/ReplyText.hpp"
#include "daemon/workspace/TextFileReader.hpp"
#include "daemon/workspace/WorkspacePaths.hpp"
#include "shared/util/DateFormats.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil::workspace {
namespace asio = boost::asio;

namespace {

using Payload = WSPacket::Payload;

WSPacket failure(WSAction action, const WSPacket& request, std::string error, Payload extra = {}) {
    return ReplyBudget::failure(action, request, std::move(error), std::move(extra), {"error"});
}

// Empty pieces are kept and the result is never empty: "a\n" split at "\n" gives "a" and "", and
// empty text gives one empty piece. The pieces are views into `text`, which has to outlive them.
// The separator must not be empty, or `start` would never advance.
std::vector<std::string_view> splitAll(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

GitHistoryOperations::GitHistoryOperations(GitCommandRunner& git, Clock& clock, asio::any_io_executor blocking)
    : git_(git), clock_(clock), blocking_(std::move(blocking)) {}

// Stages, commits, then counts the files of the new commit. `folder` and `request` are taken by
// value because they are used after suspension points, when a caller's own objects may be gone.
asio::awaitable<WSPacket> GitHistoryOperations::checkpoint(std::string folder, WSPacket request) {
    constexpr auto action = WSAction::gitCheckpointResult;
    std::string message(request.value("message").value_or("checkpoint"));
    // Below the repository's top, only what lies under the workspace is
    // added and committed; what is staged elsewhere stays as it was.
    auto finding = repositoryTopAbove(git_, folder);
    bool part = (co_await std::move(finding)).has_value();
    std::vector<std::string> add{"add", "-A"};
    if (part) add.insert(add.end(), {"--", "."});
    auto adding = git_.runGitCommand(std::move(add), folder);
    GitResult added = co_await std::move(adding);
    // Stopping here keeps a failed or partial add from being committed.
    if (!added.success) co_return failure(action, request, added.output);

    std::string commitMessage = "checkpoint: " + message + " [" + formatInternetDateTime(clock_.wallNow()) + "]";
    // --allow-empty lets a save point succeed when nothing has changed; it then reports 0 files.
    std::vector<std::string> commit{"commit", "-m", commitMessage, "--allow-empty"};
    if (part) commit.insert(commit.end(), {"--", "."});
    auto committing = git_.runGitCommand(std::move(commit), folder);
    GitResult committed = co_await std::move(committing);
    // diff-tree with --root also counts the files of a first commit, which
    // has no parent to diff against. The one summary line counts them
    // however many there are.
    auto stating = git_.runGitCommand({"diff-tree", "--root", "--no-commit-id", "--shortstat", "HEAD"}, folder);
    GitResult stat = co_await std::move(stating);
    long long filesChanged = 0;
    if (stat.success) {
        // The line looks like " 3 files changed, 10 insertions(+)". from_chars does not skip
        // blanks, so the leading one has to go first.
        std::string_view summary = stat.output;
        while (!summary.empty() && summary.front() == ' ') summary.remove_prefix(1);
        auto [end, ec] = std::from_chars(summary.data(), summary.data() + summary.size(), filesChanged);
        // The number counts only when " file" follows it, which fits both "1 file" and "3 files".
        // An empty commit prints no summary, so the parse fails and the count is 0.
        if (ec != std::errc() || !std::string_view(end, summary.data() + summary.size()).starts_with(" file"))
            filesChanged = 0;
    }

    // Payload values are text, so the count and the flag are written out as strings.
    Payload payload{{"message", commitMessage},
                    {"filesChanged", std::to_string(filesChanged)},
                    {"success", committed.success ? "true" : "false"}};
    if (!committed.success) payload["error"] = committed.output;
    co_return ReplyBudget::fit(action, request.id(), std::move(payload), {"error", "message"});
}

asio::awaitable<WSPacket> GitHistoryOperations::diff(std::string folder, WSPacket request) {
    constexpr auto action = WSAction::gitDiffResult;
    // The results are picked by position below, so the order of these three commands and the
    // indexes must change together.
    auto running = git_.runReadOnlyGitCommands({{"status", "--porcelain"}, {"diff", "--stat"}, {"diff"}}, folder);
    std::vector<GitResult> results = co_await std::move(running);
    // The full diff, run last, decides whether the request succeeded.
    if (!results.back().success) co_return failure(action, request, results.back().output);
    GitResult& status = results.at(0);
    GitResult& stat = results.at(1);
    GitResult& diff = results.at(2);

    // The largest size_t as the second limit leaves the character count as the one that takes
    // effect.
    auto cut = cutText(diff.output, kDiffCharacters, std::numeric_limits<std::size_t>::max());
    Payload payload{{"status", std::move(status.output)},
                    {"stat", std::move(stat.output)},
                    {"diff", std::string(cut.text)},
                    {"success", "true"}};
    co_return ReplyBudget::fit(action, request.id(), std::move(payload), {"diff", "stat", "status"});
}

// Accepts three forms: "HEAD", "HEAD~" with at least one digit, and 7 to 40 hex digits. "HEAD~3"
// and "1a2b3c4" pass, while "HEAD~", "HEAD^" and "main" do not. No accepted form starts with "-",
// so git cannot take the target for an option. Whether the commit exists is left to git.
bool GitHistoryOperations::isValidRollbackTarget(std::string_view target) {
    if (target == "HEAD") return true;
    if (target.starts_with("HEAD~")) {
        auto digits = target.substr(5);
        if (digits.empty()) return false;
        for (char c : digits)
            if (c < '0' || c > '9') return false;
        return true;
    }
    if (target.size() < 7 || target.size() > 40) return false;
    for (char c : target)
        if (!isHex(c)) return false;
    return true;
}

asio::awaitable<WSPacket> GitHistoryOperations::rollback(std::string folder, WSPacket request) {
    constexpr auto action = WSAction::gitRollbackResult;
    // Without a target the reset goes one commit back, which undoes the latest save point.
    std::string target(request.value("target").value_or("HEAD~1"));
    if (!isValidRollbackTarget(target)) co_return failure(action, request, "Invalid rollback target");
    // A hard reset moves the whole repository, never just a part of it.
    auto finding = repositoryTopAbove(git_, folder);
    if (auto top = co_await std::move(finding)) co_return failure(action, request, outsideWorkspaceRefusal(*top));
    // This also throws away uncommitted changes to tracked files; untracked files stay.
    auto resetting = git_.runGitCommand({"reset", "--hard", target}, folder);
    GitResult reset = co_await std::move(resetting);
    if (!reset.success) co_return failure(action, request, reset.output);
    co_return WSPacket(action, Payload{{"success", "true"}}, request.id());
}

// Text that is not wholly a number falls back to 20 instead of being partly used: "12x" gives 20.
// So does a number too large for 64 bits, which is not clamped. The result is not capped here;
// history() does that.
long long GitHistoryOperations::historyLimit(std::optional<std::string_view> text) {
    if (!text || text->empty()) return 20;
    std::string_view digits = *text;
    // from_chars accepts no plus sign, so one is dropped by hand: "+5" gives 5, "++5" gives 20.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+') return 20;
    long long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return 20;
    return value;
}

// Adds entries in log order until one does not fit and stops there, even if a shorter one further
// on would fit. The result is thus an unbroken run from the start of the log, and with git's usual
// order the oldest commits are the ones left out.
std::string GitHistoryOperations::commitsJson(std::string_view logOutput, std::size_t maxEncodedBytes, bool& cut) {
    cut = false;
    std::string json = "[";
    // Room for the closing bracket and the quotes around the whole value.
    std::size_t used = encodedStringSize("[]");
    for (auto line : splitAll(logOutput, "\n")) {
        auto fields = splitAll(line, "\x1f");
        // Empty output arrives here as one empty line with a single field, so it ends up as "[]".
        if (fields.size() < 3) continue;
        boost::json::object entry;
        entry["hash"] = fields[0];
        // The cut subject is padded to its width with spaces; git keeps
        // no trailing space in a subject.
        std::string_view subject = fields[1];
        while (!subject.empty() && subject.back() == ' ') subject.remove_suffix(1);
        entry["message"] = subject;
        entry["date"] = fields[2];
        // A line with just three fields is still listed, with an empty author.
        entry["author"] = fields.size() > 3 ? fields[3] : std::string_view();
        std::string text = boost::json::serialize(entry);
        // The entry becomes part of one larger string value, so its own two quotes are taken off,
        // and a comma is added for all but the first. An entry measuring 122 when encoded alone
        // costs 120 in first place and 121 later. The encoded size is used, not text.size(),
        // because the quotes inside the JSON are escaped again in the packet.
        std::size_t size = encodedStringSize(text) - 2 + (json.size() > 1 ? 1 : 0);
        if (used + size > maxEncodedBytes) {
            cut = true;
            break;
        }
        if (json.size() > 1) json.push_back(',');
        json += text;
        used += size;
    }
    json.push_back(']');
    return json;
}

asio::awaitable<WSPacket> GitHistoryOperations::history(std::string folder, WSPacket request) {
    constexpr auto action = WSAction::gitHistoryResult;
    // An absent limit gives 20, and a request for 9000 gives 500.
    long long n = std::min(historyLimit(request.value("limit")), kHistoryLimit);
    // Unit separators between the fields: a subject may hold any printable
    // text. A subject is cut by git itself (marked ".."), so that one long
    // one cannot fill the capped output and hide every commit.
    auto logging = git_.runReadOnlyGitCommand(
        {"log", "--oneline", "--format=%H%x1f%<(" + std::to_string(kSubjectColumns) + ",trunc)%s%x1f%ai%x1f%an",
         "-" + std::to_string(n)},
        folder);
    GitResult log = co_await std::move(logging);
    if (!log.success) {
        // A repository without any commit yet has an empty history, not a
        // failing one.
        auto verifying = git_.runReadOnlyGitCommand({"rev-parse", "--verify", "--quiet", "HEAD"}, folder);
        GitResult head = co_await std::move(verifying);
        auto locating = git_.runReadOnlyGitCommand({"rev-parse", "--git-dir"}, folder);
        GitResult repo = co_await std::move(locating);
        // The empty history is for one case: HEAD names no commit, yet the folder is in a
        // repository. If HEAD does resolve, or there is no repository, the log failed for another
        // reason and its own output is reported.
        if (head.success || !repo.success) co_return failure(action, request, log.output);
        // The output holds git's error text at this point and must not reach the parser; cleared,
        // it yields "[]".
        log.output.clear();
    }
    // Room for "truncated" is set aside in advance, since whether it is needed is known only after
    // the entries have been added up.
    std::size_t room = ReplyBudget::payloadRoom(action, request.id()) - ReplyBudget::entrySize("success", "true") -
                       ReplyBudget::entrySize("truncated", "true") - ReplyBudget::entrySize("commits", "");
    bool cut = false;
    // The size of the empty "commits" entry already includes the value's two quotes, and
    // commitsJson counts them again, so 2 is given back: with a room of 1000 it may use 1002.
    Payload payload{{"commits", commitsJson(log.output, room + 2, cut)}, {"success", "true"}};
    if (cut) payload["truncated"] = "true";
    co_return WSPacket(action, std::move(payload), request.id());
}

// A "+" goes before the first line and after each newline, so "a\nb" becomes "+a\n+b" and "a\n"
// becomes "+a\n+". The body therefore has one line more than the text has newlines, which the
// header in fileDiff relies on.
std::string GitHistoryOperations::wholeFileHunkBody(std::string_view text) {
    std::string body;
    // The extra sixteenth is a guess at the number of added signs; lines shorter than that on
    // average just cost a reallocation.
    body.reserve(text.size() + text.size() / 16 + 1);
    body.push_back('+');
    for (char c : text) {
        body.push_back(c);
        if (c == '\n') body.push_back('+');
    }
    return body;
}

// Answers with the first of three views that has content: unstaged changes, staged changes, then
// the whole file as added lines.
asio::awaitable<WSPacket> GitHistoryOperations::fileDiff(std::string folder, WSPacket request) {
    constexpr auto action = WSAction::gitFileDiffResult;
    std::string file(request.value("file").value_or(""));
    // The captures are references into the coroutine's frame, so this may be called only while the
    // coroutine is running, not handed to the blocking executor.
    auto reply = [&](std::string diff, std::size_t maxCharacters) {
        auto cut = cutText(diff, maxCharacters, std::numeric_limits<std::size_t>::max());
        Payload payload{{"file", file}, {"diff", std::string(cut.text)}, {"success", "true"}};
        return ReplyBudget::fit(action, request.id(), std::move(payload), {"diff"});
    };
    // The name is confined before git sees it: from a folder below the
    // repository's top, git would take "../x" for a file beside that folder.
    auto resolved = resolvePathInWorkspace(folder, file);
    if (!resolved) co_return failure(action, request, "Invalid path", Payload{{"file", file}, {"diff", ""}});
    // Unstaged changes come first, so a file with both kinds shows the unstaged ones.
    for (bool cached : {false, true}) {
        std::vector<std::string> args{"diff"};
        if (cached) args.push_back("--cached");
        // -U3 fixes the context at three lines whatever the user's git configuration says, and
        // "--" keeps a name such as "-x" from being read as an option.
        args.insert(args.end(), {"-U3", "--", file});
        auto diffing = git_.runReadOnlyGitCommand(std::move(args), folder);
        GitResult diff = co_await std::move(diffing);
        if (!diff.success) co_return failure(action, request, diff.output, Payload{{"file", file}, {"diff", ""}});
        // Empty output means no difference of this kind. An untracked file yields none in either
        // round and goes on to the whole-file view.
        if (!diff.output.empty()) co_return reply(std::move(diff.output), kFileDiffCharacters);
    }

    std::string target = *resolved;
    // Read as file:read reads: no more than a packet carries, however large
    // (or sparse) the file is. The lines counted are those read.
    auto reading = runOn(blocking_, [base = resolveSymlinks(folder), target] {
        return TextFileReader::readBeneath(base, target, static_cast<std::size_t>(WSPacket::kMaxBytes), false);
    });
    TextFileHead head = co_await std::move(reading);
    if (head.status != TextFileHead::Status::text) co_return reply("@@ Binary file @@", kFileDiffCharacters);
    auto newlines = std::count(head.text.begin(), head.text.end(), '\n');
    // For "a\nb\n" there are two newlines, so the header says 3, matching the body "+a", "+b",
    // "+". It is computed before the cut and can exceed the lines shown.
    std::string header = "@@ -0,0 +1," + std::to_string(newlines + 1) + " @@\n";
    std::string body = wholeFileHunkBody(head.text);
    auto shown = cutText(body, kFileDiffCharacters, std::numeric_limits<std::size_t>::max());
    // The body has been cut already, so the limit is raised by the header's length to keep the
    // second cut from charging the header to the body.
    co_return reply(header + std::string(shown.text), kFileDiffCharacters + 1 + header.size());
}

}  // namespace bexil::workspace
