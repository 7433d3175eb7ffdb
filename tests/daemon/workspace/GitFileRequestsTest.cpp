/*
 * Drives the workspace request handler against a real git repository and checks both its replies
 * and what it left on disk. A test sends one packet through handle, which waits for the optional
 * reply, and then reads single keys from it with value. Whether a path counts as a workspace is
 * decided at call time from registered_, so a test opens a folder by inserting it there and leaves
 * it closed by doing nothing. Log lines from the handler collect in log_. Set-up goes through the
 * fixture's own git calls, so that the state under test does not depend on the handler.
 */
#include "daemon/workspace/GitFileRequests.hpp"

#include <chrono>
#include <set>

#include <boost/json.hpp>

#include "GitFixture.hpp"

namespace bexil::workspace::testing {
namespace {

namespace fs = std::filesystem;

// The handler's callbacks capture this and use registered_ and log_, so both are declared before
// requests_ and outlive it.
class GitFileRequestsTest : public GitFixture {
protected:
    // The fixed id lets a test see that the reply carries the id of its request. An empty result
    // means the handler gave no answer at all.
    std::optional<WSPacket> handle(WSAction action, WSPacket::Payload payload) {
        return await(requests_.handle(WSPacket(action, std::move(payload), std::string("REQ-9"))));
    }
    // A missing reply and a missing key both read as "<absent>", so a test that must tell them
    // apart asserts the reply first.
    static std::string value(const std::optional<WSPacket>& p, std::string_view key) {
        auto v = p ? p->value(key) : std::nullopt;
        return v ? std::string(*v) : "<absent>";
    }
    // Dropping just the "~" keeps the slash: "~/x" becomes the private home folder plus "/x". A
    // bare "~" has no slash after it and stays as it is.
    std::string expand(std::string_view path) const {
        if (path.starts_with("~/")) return home().string() + std::string(path.substr(1));
        return std::string(path);
    }

    // Tests insert paths with their symbolic links already resolved. While the set is empty, even
    // the fixture's own repository is outside the workspaces.
    std::set<std::string, std::less<>> registered_;
    std::vector<std::string> log_;
    GitFileRequests requests_{GitFileRequests::Services{
        git_, clock_, pool_.get_executor(), [this](std::string_view p) { return expand(p); },
        [this](const std::string& p) {
            return isPathInWorkspace(p, registered_, {}, [this](std::string_view q) { return expand(q); });
        },
        [this](std::string line) { log_.push_back(std::move(line)); }}};
};

// Nothing is registered here, so the refusals concern a repository that exists and would otherwise
// be served.
TEST_F(GitFileRequestsTest, RefusesEveryRequestOutsideTheWorkspacesInItsOwnForm) {
    struct Case {
        WSAction action;
        WSAction result;
        WSPacket::Payload extra;
    };
    // Each row pairs a request with the result action its refusal must use, plus the extra keys
    // without which the request would get no answer at all.
    const std::vector<Case> cases = {
        {WSAction::gitDiff, WSAction::gitDiffResult, {}},
        {WSAction::gitCheckout, WSAction::gitCheckoutResult, {{"branch", "main"}}},
        {WSAction::gitFileDiff, WSAction::gitFileDiffResult, {{"file", "a"}}},
        {WSAction::gitPull, WSAction::gitPullResult, {}},
    };
    for (const auto& c : cases) {
        auto payload = c.extra;
        payload["path"] = repo().string();
        auto reply = handle(c.action, payload);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->action(), c.result);
        EXPECT_EQ(reply->id(), "REQ-9");
        EXPECT_EQ(value(reply, "success"), "false");
        EXPECT_EQ(value(reply, "error"), "Path not in workspace");
    }
    // The git actions share the "git:" prefix in the log, while fileTree below logs under its own
    // name.
    EXPECT_EQ(log_.back(), "git: path not in workspace \u2014 rejected: " + repo().string());

    auto tree = handle(WSAction::fileTree, {{"path", repo().string()}});
    EXPECT_EQ(value(tree, "error"), "Path not in workspace");
    // A refused tree still carries an empty JSON array, so a client can parse the key without a
    // special case. It has no success key, unlike the git refusals.
    EXPECT_EQ(value(tree, "tree"), "[]");
    EXPECT_EQ(value(tree, "success"), "<absent>");
    EXPECT_EQ(log_.back(), "fileTree: path not in workspace \u2014 rejected: " + repo().string());
    auto read = handle(WSAction::fileRead, {{"path", repo().string()}, {"file", "a"}});
    EXPECT_EQ(value(read, "error"), "Path not in a registered workspace");

    // Without the required keys nothing answers, not even the refusal.
    std::size_t lines = log_.size();
    // Each of these lacks one required key: file, branch, path and file again. The unchanged log
    // size shows that the workspace check was not reached either.
    EXPECT_FALSE(handle(WSAction::gitFileDiff, {{"path", repo().string()}}));
    EXPECT_FALSE(handle(WSAction::gitCheckout, {{"path", repo().string()}}));
    EXPECT_FALSE(handle(WSAction::gitDiff, {}));
    EXPECT_FALSE(handle(WSAction::fileRead, {{"path", repo().string()}}));
    EXPECT_EQ(log_.size(), lines);
    // fileTree also stays silent towards the client without a path but does log it, so this call
    // has to come after the size comparison.
    EXPECT_FALSE(handle(WSAction::fileTree, {}));
    EXPECT_EQ(log_.back(), "fileTree: missing path");
}

TEST_F(GitFileRequestsTest, ServesGitAndFilesInsideARegisteredWorkspace) {
    registered_.insert(resolveSymlinks(repo().string()));
    write("src/main.go", "package main\n");
    commitAll("first");
    // Nothing changed since the first commit; the fixture allows empty commits. The bars in the
    // subject would break a parser that splits log output on them.
    commitAll("odd ||| subject");

    auto history = handle(WSAction::gitHistory, {{"path", repo().string()}});
    auto commits = boost::json::parse(value(history, "commits")).as_array();
    ASSERT_EQ(commits.size(), 2u);
    // History runs from newest to oldest.
    EXPECT_EQ(commits[0].at("message").as_string(), "odd ||| subject");
    EXPECT_EQ(commits[1].at("message").as_string(), "first");

    // The folder is registered, so this failure comes from the missing branch, and the reply must
    // carry an error text along with success=false.
    auto checkout = handle(WSAction::gitCheckout, {{"path", repo().string()}, {"branch", "nowhere"}});
    EXPECT_EQ(checkout->action(), WSAction::gitCheckoutResult);
    EXPECT_EQ(value(checkout, "success"), "false");
    EXPECT_NE(value(checkout, "error"), "<absent>");

    auto tree = handle(WSAction::fileTree, {{"path", repo().string()}});
    EXPECT_EQ(value(tree, "success"), "true");
    auto entries = boost::json::parse(value(tree, "tree")).as_array();
    // One file in one folder gives two entries, the folder and then its file, which leaves no room
    // for .git in the listing.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].at("path").as_string(), "src/main.go");

    auto read = handle(WSAction::fileRead, {{"path", repo().string()}, {"file", "src/main.go"}});
    EXPECT_EQ(value(read, "content"), "package main\n");
    EXPECT_EQ(value(read, "language"), "go");
    // The fixture creates home beside the repository, so the target exists and the refusal is
    // about where it lies.
    auto outside = handle(WSAction::fileRead, {{"path", repo().string()}, {"file", "../home"}});
    EXPECT_EQ(value(outside, "error"), "Invalid path");
}

// A repository's own config, attributes and hooks can name programs for git to start. This test
// plants marker programs in those places, sends the read-only requests and expects no mark, then
// runs plain git to prove that the markers do work.
TEST_F(GitFileRequestsTest, ReadOnlyRequestsRunNoProgramTheRepositoryNames) {
    registered_.insert(resolveSymlinks(repo().string()));
    // Each marker program notes that it ran, and passes its input through.
    auto marks = temp_ / "marks";
    // Writes an executable script and returns its path for use as a config value. Passing the
    // input through lets a marker stand in for a content filter. Asking twice for one kind, as for
    // "pager", just rewrites the same script.
    auto names = [&](const std::string& kind) {
        auto program = temp_ / ("mark-" + kind);
        std::ofstream(program) << "#!/bin/sh\necho " << kind << " >> " << shellQuoted(marks.string())
                               << "\ncat 2>/dev/null\n";
        fs::permissions(program, fs::perms::owner_all);
        return program.string();
    };

    // A submodule whose own config names a filter: git runs status inside a
    // submodule to see whether its work tree changed.
    auto subSource = temp_ / "subsource";
    fs::create_directories(subSource);
    git({"init", "-q", "-b", "main"}, subSource);
    std::ofstream(subSource / "f.txt") << "one\n";
    git({"add", "-A"}, subSource);
    git({"commit", "-q", "-m", "sub"}, subSource);
    write("a.txt", "first\n");
    commitAll("first");
    // Git may refuse to clone a submodule from a local path unless the file protocol is allowed,
    // so this one command allows it.
    git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", subSource.string(), "sub"});
    commitAll("with sub");
    // This goes into the submodule's own config, not the outer repository's, so settings that
    // guard only the outer one would miss it.
    git({"config", "filter.subevil.clean", names("sub-filter")}, repo() / "sub");
    write("sub/.gitattributes", "* filter=subevil\n");
    // "one\n" and "two\n" are both four bytes long.
    write("sub/f.txt", "two\n");
    // Same size, and git compares whole seconds: written within the second
    // of its checkout it may look unchanged. An older time makes git read it.
    fs::last_write_time(repo() / "sub" / "f.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));

    // A head commit with a signature, for a log that checks signatures.
    std::string tree = git({"rev-parse", "HEAD^{tree}"});
    std::string parent = git({"rev-parse", "HEAD"});
    // Git's output ends in a newline, which would break the header lines built below.
    tree.pop_back();
    parent.pop_back();
    // Continuation lines of the gpgsig header start with a space, and the empty line ends the
    // headers. The signature need not be valid: its presence is enough for git to call the
    // configured gpg program.
    std::ofstream(temp_ / "signed") << "tree " << tree << "\nparent " << parent
                                    << "\nauthor T <t@e> 1600000000 +0000\ncommitter T <t@e> 1600000000 +0000\n"
                                       "gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQ==\n -----END PGP SIGNATURE-----\n"
                                       "\nsigned\n";
    // This only stores the commit object and prints its hash; the update-ref that follows makes it
    // the head of main.
    std::string signedCommit = git({"hash-object", "-t", "commit", "-w", (temp_ / "signed").string()});
    signedCommit.pop_back();
    git({"update-ref", "refs/heads/main", signedCommit});

    // Changed in the index only, so its diff comes from the index.
    write("staged.txt", "staged\n");
    git({"add", "staged.txt"});

    // Most entries name a marker program. Those set to "true" make the filter compulsory, have log
    // check signatures and switch on the untracked cache.
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"core.fsmonitor", names("fsmonitor")},
        {"diff.external", names("external-diff")},
        {"diff.evil.textconv", names("textconv")},
        {"diff.evil.command", names("diff-command")},
        {"filter.evil.clean", names("clean")},
        {"filter.evil.smudge", names("smudge")},
        {"filter.evil.process", names("process")},
        {"filter.evil.required", "true"},
        {"core.pager", names("pager")},
        {"pager.diff", names("pager")},
        {"credential.helper", names("credential")},
        {"core.askPass", names("askpass")},
        {"core.sshCommand", names("ssh")},
        {"gpg.program", names("gpg")},
        {"log.showSignature", "true"},
        {"core.untrackedCache", "true"},
    };
    for (const auto& [key, value] : settings) git({"config", key, value});
    // Git finds hooks by file name and runs them only when they are executable. They are installed
    // after the set-up commits, so they play no part in those.
    for (const char* hook : {"post-index-change", "post-checkout", "reference-transaction", "fsmonitor-watchman"}) {
        auto path = repo() / ".git" / "hooks" / hook;
        std::ofstream(path) << "#!/bin/sh\necho hook >> " << shellQuoted(marks.string()) << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }
    // The attributes tie the filter and diff driver to all files. They are written after the last
    // git add of the set-up, because with a required filter that is no real process filter the add
    // would fail.
    write(".gitattributes", "* filter=evil diff=evil\n");
    // Same size, so only the content (through the filter) tells it changed.
    write("a.txt", "other\n");
    fs::last_write_time(repo() / "a.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));
    write("new.txt", "untracked\n");
    // Set-up commands may already have left marks, so the count starts from nothing here.
    fs::remove(marks);

    // The file diffs cover four different sources: a changed file, an untracked one, one changed
    // only in the index, and the submodule.
    const std::vector<std::pair<WSAction, WSPacket::Payload>> requests = {
        {WSAction::gitDiff, {}},
        {WSAction::gitFileDiff, {{"file", "a.txt"}}},
        {WSAction::gitFileDiff, {{"file", "new.txt"}}},
        {WSAction::gitFileDiff, {{"file", "staged.txt"}}},
        {WSAction::gitFileDiff, {{"file", "sub"}}},
        {WSAction::gitHistory, {}},
        {WSAction::gitBranches, {}},
    };
    for (const auto& [action, extra] : requests) {
        auto payload = extra;
        payload["path"] = repo().string();
        auto reply = handle(action, payload);
        ASSERT_TRUE(reply);
        // Success is checked along with the marks, since a request that failed early would also
        // run nothing and prove nothing.
        EXPECT_EQ(value(reply, "success"), "true") << reply->encode();
        // read takes paths relative to the repository, so "../marks" reaches the file in the temp
        // folder. Removing it afterwards keeps one request's mark from being blamed on the next.
        EXPECT_FALSE(fs::exists(marks)) << rawValue(action) << " ran: " << read("../marks");
        fs::remove(marks);
    }
    // Keeping the programs out must not hide the changes themselves: the edit, its status and the
    // staged content still have to show.
    auto diff = handle(WSAction::gitDiff, {{"path", repo().string()}});
    EXPECT_NE(value(diff, "diff").find("+other"), std::string::npos) << value(diff, "diff");
    EXPECT_NE(value(diff, "status").find(" M a.txt"), std::string::npos) << value(diff, "status");
    auto staged = handle(WSAction::gitFileDiff, {{"path", repo().string()}, {"file", "staged.txt"}});
    EXPECT_NE(value(staged, "diff").find("+staged"), std::string::npos) << value(staged, "diff");
    auto history = handle(WSAction::gitHistory, {{"path", repo().string()}});
    EXPECT_EQ(boost::json::parse(value(history, "commits")).as_array().at(0).at("message").as_string(), "signed");

    // The same repository under git's own behaviour does run them.
    for (std::vector<std::string> args : {std::vector<std::string>{"status", "--porcelain"}, {"diff"}, {"log", "-1"}})
        await(git_.runGitCommand(args, repo().string()));
    // The outer status may trust the repository's fsmonitor about the
    // submodule; inside it git reads the changed file through its filter.
    await(git_.runGitCommand({"status", "--porcelain"}, (repo() / "sub").string()));
    std::string ran = read("../marks");
    // Only these four are expected. With both kinds configured, git prefers the process filter to
    // clean and smudge.
    for (const char* kind : {"fsmonitor", "process", "gpg", "sub-filter"})
        EXPECT_NE(ran.find(kind), std::string::npos) << kind << " in " << ran;
}

// Git accepts paths across its whole repository, so a workspace that is only a subfolder needs its
// own boundary. Each escape below reaches something that git itself could discard, stage or show.
TEST_F(GitFileRequestsTest, NamesFromThePhoneStayInsideTheWorkspace) {
    // Only a folder below the repository's top is a workspace.
    write("sub/in.txt", "in\n");
    write("a.txt", "a\n");
    write("secret.txt", "secret\n");
    commitAll("first");
    // Left uncommitted on purpose: an escaping discard would delete the untracked file or restore
    // the old secret, and an escaping stage would put them into the index.
    write("other/keep.txt", "keep\n");
    write("secret.txt", "changed secret\n");
    std::ofstream(temp_ / "outside.txt") << "outside\n";
    // Both links sit inside the workspace. One leads elsewhere in the same repository, the other
    // out of the repository altogether.
    fs::create_symlink(repo() / "secret.txt", repo() / "sub" / "link-up");
    fs::create_symlink(temp_ / "outside.txt", repo() / "sub" / "link-out");
    std::string sub = (repo() / "sub").string();
    registered_.insert(resolveSymlinks(sub));

    // The fourth name starts inside and climbs out: sub/../../secret.txt below repo/sub ends at
    // repo/secret.txt. The last one mixes a good name with a bad one, and the whole request must
    // be refused.
    const std::vector<std::string> escapes = {
        "../other",
        "../a.txt",
        "../secret.txt",
        "sub/../../secret.txt",
        (repo() / "secret.txt").string(),
        (temp_ / "outside.txt").string(),
        "link-up",
        "link-out",
        "in.txt,../a.txt",
    };
    struct Request {
        WSAction action;
        const char* key;
        WSPacket::Payload extra;
    };
    const std::vector<Request> requests = {
        {WSAction::gitDiscard, "files", {}},
        {WSAction::gitDiscard, "files", {{"staged", "true"}}},
        {WSAction::gitDiscard, "files", {{"includeUntracked", "true"}}},
        {WSAction::gitStage, "files", {}},
        {WSAction::gitFileDiff, "file", {}},
    };
    for (const auto& request : requests) {
        for (const auto& name : escapes) {
            // The comma separates names in a "files" list; gitFileDiff takes a single "file", so
            // that entry does not apply to it.
            if (request.action == WSAction::gitFileDiff && name.find(',') != std::string::npos) continue;
            auto payload = request.extra;
            payload["path"] = sub;
            payload[request.key] = name;
            auto reply = handle(request.action, payload);
            ASSERT_TRUE(reply);
            EXPECT_EQ(value(reply, "success"), "false") << rawValue(request.action) << " " << name;
            EXPECT_EQ(value(reply, "error"), "Invalid path") << rawValue(request.action) << " " << name;
            // The search covers the whole encoded reply, so a leak through the error text or
            // another key would be found too.
            EXPECT_EQ(reply->encode().find("changed secret"), std::string::npos) << reply->encode();
        }
    }
    EXPECT_TRUE(fs::exists(repo() / "other" / "keep.txt"));
    EXPECT_EQ(read("secret.txt"), "changed secret\n");
    // Empty output means that the index still equals HEAD, so nothing was staged.
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");

    // A name that starts with "-" is a name, never an option.
    for (const char* name : {"-A", "--all", "-fdx"}) {
        for (WSAction action : {WSAction::gitStage, WSAction::gitDiscard})
            handle(action, {{"path", sub}, {"files", name}});
    }
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");
    EXPECT_TRUE(fs::exists(repo() / "other" / "keep.txt"));
    EXPECT_EQ(read("secret.txt"), "changed secret\n");

    // Names inside still work.
    write("sub/in.txt", "in, changed\n");
    auto staged = handle(WSAction::gitStage, {{"path", sub}, {"files", "in.txt"}});
    EXPECT_EQ(value(staged, "success"), "true") << staged->encode();
    // The request names the file relative to the workspace, while git lists it from the
    // repository's top.
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "sub/in.txt\n");
}

}  // namespace
}  // namespace bexil::workspace::testing
