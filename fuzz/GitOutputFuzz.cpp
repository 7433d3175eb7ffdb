// What the daemon reads from git: the log with its unit separators, the
// branch lists, the status, stat and diff texts cut to fit a reply, the
// config text, the list of filter drivers, and a repository's own HEAD,
// config and packed-refs files read without running git. The first byte picks the reader; the rest is
// cut at "|||" into git's outputs (or the files' contents).
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>
#include <string>

#include <boost/json.hpp>

#include "FuzzInput.hpp"
#include "daemon/workspace/GitCommandRunner.hpp"
#include "daemon/workspace/GitConfigText.hpp"
#include "daemon/workspace/GitHeadFile.hpp"
#include "daemon/workspace/GitHistoryOperations.hpp"
#include "daemon/workspace/GitTreeOperations.hpp"
#include "daemon/workspace/ReplyBudget.hpp"
#include "daemon/workspace/ReplyText.hpp"
#include "daemon/workspace/UrlRedaction.hpp"
#include "shared/util/UnicodeText.hpp"

using namespace bexil;
using namespace bexil::workspace;
using bexil::fuzz::piece;
using bexil::fuzz::require;
namespace fs = std::filesystem;

namespace {

void commits(std::string_view log) {
    for (std::size_t room : {std::size_t{64}, std::size_t{4096}, std::numeric_limits<std::size_t>::max()}) {
        bool cut = false;
        auto json = GitHistoryOperations::commitsJson(log, room, cut);
        auto parsed = boost::json::parse(json);
        require(parsed.is_array());
        if (encodedStringSize("[]") <= room) require(encodedStringSize(json) <= room);
    }
}

void branches(std::string_view local, std::string_view remote) {
    auto parsed = boost::json::parse(GitTreeOperations::branchListJson(local, remote));
    const auto& names = parsed.as_array();
    // Git lists a local branch once; the remote names add no repeat.
    std::set<std::string_view> localNames;
    std::size_t localCount = 0;
    for (std::size_t start = 0; start <= local.size();) {
        auto end = std::min(local.find('\n', start), local.size());
        if (end > start) {
            localNames.insert(local.substr(start, end - start));
            ++localCount;
        }
        start = end + 1;
    }
    if (localNames.size() != localCount) return;
    std::set<std::string_view> seen;
    for (const auto& name : names) require(seen.insert(name.as_string()).second);
}

// The status, stat and diff texts go out as they are, cut to fit.
void diffReply(std::string_view status, std::string_view stat, std::string_view diff) {
    auto cut = cutText(diff, GitHistoryOperations::kDiffCharacters % 997, 2048);
    require(diff.substr(0, cut.text.size()) == cut.text);
    require(encodedStringSize(cut.text) <= 2048 + 2);
    auto reply = ReplyBudget::fit(
        WSAction::gitDiffResult, "fuzz",
        WSPacket::Payload{
            {"status", std::string(status)}, {"stat", std::string(stat)}, {"diff", std::string(cut.text)}},
        {"diff", "stat", "status"});
    require(reply.encode().size() <= static_cast<std::size_t>(WSPacket::kMaxBytes));
    GitHistoryOperations::wholeFileHunkBody(diff);
    redactUrlCredentials(status);
}

void configText(std::string_view text, std::string_view key) {
    for (auto k : {std::string_view("core.repositoryformatversion"), std::string_view("remote.origin.url"),
                   std::string_view("bexil.workspace.id"), key}) {
        findGitConfigValues(text, k);
    }
    // The NUL-separated key list of the filter drivers.
    auto drivers = GitCommandRunner::filterDriverNames(text);
    GitCommandRunner::readOnlyEnvironment({}, drivers);
}

// A scratch repository whose .git files hold the pieces.
const fs::path& scratchRepository() {
    static const fs::path root = [] {
        auto path = bexil::fuzz::scratchFolder("git");
        fs::create_directories(path / ".git" / "refs" / "heads");
        fs::create_directories(path / ".git" / "objects");
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(scratchRepository(), ec);
        });
        return path;
    }();
    return root;
}

void repositoryFiles(const std::vector<std::string_view>& pieces) {
    const auto& repo = scratchRepository();
    auto git = repo / ".git";
    using bexil::fuzz::putFile;
    putFile(git / "HEAD", piece(pieces, 0));
    putFile(git / "config", piece(pieces, 1), pieces.size() > 1);
    putFile(git / "packed-refs", piece(pieces, 2), pieces.size() > 2);
    putFile(git / "refs" / "heads" / "main", piece(pieces, 3), pieces.size() > 3);
    readAbbreviatedHead(repo.string());
    readConfigValue(repo.string(), piece(pieces, 4), "remote.origin.url");
    readConfigValue(repo.string(), piece(pieces, 4), "core.bare");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bexil::fuzz::FuzzInput input(data, size);
    auto selector = input.selector();
    auto pieces = input.pieces();
    // Git's output reaches the readers as UTF-8 only: the runner gives ""
    // for anything else. The files are read as they are.
    bool utf8 = isValidUtf8(input.rest());
    switch (selector % 5) {
    case 0:
        if (utf8) commits(input.rest());
        break;
    case 1:
        if (utf8) branches(piece(pieces, 0), piece(pieces, 1));
        break;
    case 2:
        if (utf8) diffReply(piece(pieces, 0), piece(pieces, 1), piece(pieces, 2));
        break;
    case 3: configText(piece(pieces, 0), piece(pieces, 1)); break;
    default: repositoryFiles(pieces); break;
    }
    return 0;
}
