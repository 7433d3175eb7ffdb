#include "daemon/workspace/WorkspacePaths.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "daemon/workspace/GitPathGuard.hpp"
#include "support/TempFolder.hpp"

namespace bexil::workspace {
namespace {

namespace fs = std::filesystem;

class PathsTest : public ::testing::Test {
protected:
    PathsTest() {
        fs::create_directories(home() / "app" / "src");
        fs::create_directories(home() / "app2");
        fs::create_directories(temp_ / "elsewhere");
        fs::create_symlink(home() / "app" / "src", temp_ / "elsewhere" / "into-app");
        std::ofstream(temp_ / "outside.txt") << "x";
        fs::create_symlink(temp_ / "outside.txt", home() / "app" / "escape.txt");
        registered_.insert(registrationPath("~/app", expand_));
    }
    fs::path home() const { return temp_ / "home"; }
    bool inside(const std::string& path) const { return isPathInWorkspace(path, registered_, {}, expand_); }

    bexil::testing::TempFolder temp_{"bexil-paths"};
    TildeExpander expand_ = [this](std::string_view p) {
        if (p == "~") return home().string();
        if (p.starts_with("~/")) return home().string() + std::string(p.substr(1));
        return std::string(p);
    };
    std::set<std::string, std::less<>> registered_;
};

TEST_F(PathsTest, ContainmentFollowsTheRegisteredFolders) {
    std::string app = (home() / "app").string();
    struct Case {
        std::string path;
        bool inside;
    } cases[] = {
        {app, true},
        {app + "/", true},
        {app + "/src", true},
        {"~/app/src", true},
        {app + "/src/../../app2", false},
        {(home() / "app2").string(), false},
        {(temp_ / "elsewhere" / "into-app").string(), true},
        {(temp_ / "elsewhere").string(), false},
        {app + "/not-yet/there", true},
        {"/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(inside(c.path), c.inside) << c.path;

    std::set<std::string, std::less<>> nothing;
    EXPECT_FALSE(isPathInWorkspace(app, nothing, {}, expand_));
    EXPECT_TRUE(isPathInWorkspace(app + "/src", nothing, {"~/app"}, expand_));

    std::set<std::string, std::less<>> slash{"/"};
    EXPECT_TRUE(isPathInWorkspace("/", slash, {}, expand_));
    EXPECT_FALSE(isPathInWorkspace(app, slash, {}, expand_));
}

TEST_F(PathsTest, ResolverKeepsFilesInsideTheRoot) {
    std::string app = (home() / "app").string();
    EXPECT_EQ(resolvePathInWorkspace(app, "src"), app + "/src");
    EXPECT_EQ(resolvePathInWorkspace(app, "."), app);
    EXPECT_EQ(resolvePathInWorkspace(app, "src/../new.txt"), app + "/new.txt");
    EXPECT_EQ(resolvePathInWorkspace(app, app + "/src"), app + "/src");
    EXPECT_EQ(resolvePathInWorkspace(app, "../app2"), std::nullopt);
    EXPECT_EQ(resolvePathInWorkspace(app, "src/../../app2/x"), std::nullopt);
    EXPECT_EQ(resolvePathInWorkspace(app, (temp_ / "outside.txt").string()), std::nullopt);
    EXPECT_EQ(resolvePathInWorkspace(app, "escape.txt"), std::nullopt);
    // "~" in a file name is a name, not the home folder.
    EXPECT_EQ(resolvePathInWorkspace(app, "~/app/src"), app + "/~/app/src");
}

TEST_F(PathsTest, GuardRefusesOnlyFoldersOutside) {
    std::vector<std::string> logged;
    GitPathGuard guard(
        expand_, [this](const std::string& p) { return inside(p); },
        [&](std::string line) { logged.push_back(std::move(line)); });

    auto ask = [&](std::optional<WSPacket::Payload> payload) {
        WSPacket request(WSAction::gitDiff, std::move(payload), std::string("R1"));
        return guard.guardGitPath(request, WSAction::gitDiffResult);
    };
    for (auto payload : {std::optional<WSPacket::Payload>(), std::optional<WSPacket::Payload>(WSPacket::Payload{})}) {
        auto guarded = ask(payload);
        EXPECT_EQ(guarded.folder, std::nullopt);
        EXPECT_EQ(guarded.refusal, std::nullopt);
    }
    EXPECT_TRUE(logged.empty());

    auto inside = ask(WSPacket::Payload{{"path", "~/app/src"}});
    EXPECT_EQ(inside.folder, (home() / "app" / "src").string());
    EXPECT_EQ(inside.refusal, std::nullopt);

    auto outside = ask(WSPacket::Payload{{"path", "~/app2"}});
    EXPECT_EQ(outside.folder, std::nullopt);
    ASSERT_TRUE(outside.refusal);
    EXPECT_EQ(outside.refusal->id(), "R1");
    EXPECT_EQ(outside.refusal->action(), WSAction::gitDiffResult);
    EXPECT_EQ(outside.refusal->payload(),
              (WSPacket::Payload{{"success", "false"}, {"error", "Path not in workspace"}}));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "git: path not in workspace \u2014 rejected: " + (home() / "app2").string());
}

}  // namespace
}  // namespace bexil::workspace
