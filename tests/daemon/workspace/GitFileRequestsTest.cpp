#include "daemon/workspace/GitFileRequests.hpp"

#include <set>

#include <boost/json.hpp>

#include "GitFixture.hpp"

namespace bexil::workspace::testing {
namespace {

namespace fs = std::filesystem;

class GitFileRequestsTest : public GitFixture {
protected:
    std::optional<WSPacket> handle(WSAction action, WSPacket::Payload payload) {
        return await(requests_.handle(WSPacket(action, std::move(payload), std::string("REQ-9"))));
    }
    static std::string value(const std::optional<WSPacket>& p, std::string_view key) {
        auto v = p ? p->value(key) : std::nullopt;
        return v ? std::string(*v) : "<absent>";
    }
    std::string expand(std::string_view path) const {
        if (path.starts_with("~/")) return home().string() + std::string(path.substr(1));
        return std::string(path);
    }

    std::set<std::string, std::less<>> registered_;
    std::vector<std::string> log_;
    GitFileRequests requests_{GitFileRequests::Services{
        git_, clock_, pool_.get_executor(), [this](std::string_view p) { return expand(p); },
        [this](const std::string& p) {
            return isPathInWorkspace(p, registered_, {}, [this](std::string_view q) { return expand(q); });
        },
        [this](std::string line) { log_.push_back(std::move(line)); }}};
};

TEST_F(GitFileRequestsTest, RefusesEveryRequestOutsideTheWorkspacesInItsOwnForm) {
    struct Case {
        WSAction action;
        WSAction result;
        WSPacket::Payload extra;
    };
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
    EXPECT_EQ(log_.back(), "git: path not in workspace \u2014 rejected: " + repo().string());

    auto tree = handle(WSAction::fileTree, {{"path", repo().string()}});
    EXPECT_EQ(value(tree, "error"), "Path not in workspace");
    EXPECT_EQ(value(tree, "tree"), "[]");
    EXPECT_EQ(value(tree, "success"), "<absent>");
    EXPECT_EQ(log_.back(), "fileTree: path not in workspace \u2014 rejected: " + repo().string());
    auto read = handle(WSAction::fileRead, {{"path", repo().string()}, {"file", "a"}});
    EXPECT_EQ(value(read, "error"), "Path not in a registered workspace");

    // Without the required keys nothing answers, not even the refusal.
    std::size_t lines = log_.size();
    EXPECT_FALSE(handle(WSAction::gitFileDiff, {{"path", repo().string()}}));
    EXPECT_FALSE(handle(WSAction::gitCheckout, {{"path", repo().string()}}));
    EXPECT_FALSE(handle(WSAction::gitDiff, {}));
    EXPECT_FALSE(handle(WSAction::fileRead, {{"path", repo().string()}}));
    EXPECT_EQ(log_.size(), lines);
    EXPECT_FALSE(handle(WSAction::fileTree, {}));
    EXPECT_EQ(log_.back(), "fileTree: missing path");
}

TEST_F(GitFileRequestsTest, ServesGitAndFilesInsideARegisteredWorkspace) {
    registered_.insert(resolveSymlinks(repo().string()));
    write("src/main.go", "package main\n");
    commitAll("first");
    commitAll("odd ||| subject");

    auto history = handle(WSAction::gitHistory, {{"path", repo().string()}});
    auto commits = boost::json::parse(value(history, "commits")).as_array();
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[0].at("message").as_string(), "odd ||| subject");
    EXPECT_EQ(commits[1].at("message").as_string(), "first");

    auto checkout = handle(WSAction::gitCheckout, {{"path", repo().string()}, {"branch", "nowhere"}});
    EXPECT_EQ(checkout->action(), WSAction::gitCheckoutResult);
    EXPECT_EQ(value(checkout, "success"), "false");
    EXPECT_NE(value(checkout, "error"), "<absent>");

    auto tree = handle(WSAction::fileTree, {{"path", repo().string()}});
    EXPECT_EQ(value(tree, "success"), "true");
    auto entries = boost::json::parse(value(tree, "tree")).as_array();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].at("path").as_string(), "src/main.go");

    auto read = handle(WSAction::fileRead, {{"path", repo().string()}, {"file", "src/main.go"}});
    EXPECT_EQ(value(read, "content"), "package main\n");
    EXPECT_EQ(value(read, "language"), "go");
    auto outside = handle(WSAction::fileRead, {{"path", repo().string()}, {"file", "../home"}});
    EXPECT_EQ(value(outside, "error"), "Invalid path");
}

}  // namespace
}  // namespace bexil::workspace::testing
