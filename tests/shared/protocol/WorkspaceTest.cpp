#include "shared/protocol/Workspace.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace bexil {
namespace {

using Stack = Workspace::WorkspaceStack;
using Runner = Workspace::BuildRunner;

boost::json::object row() {
    return {
        {"id", "11111111-2222-4333-8444-555555555555"},
        {"user_id", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"},
        {"machine_id", "99999999-8888-4777-8666-555555555555"},
        {"name", "Notes"},
        {"local_path", "/Users/me/Notes"},
        {"stack", "mobile"},
        {"status", "idle"},
        {"created_at", "2026-02-01T10:00:00.000"},
        {"updated_at", "2026-02-01T10:05:00.250"},
    };
}

Workspace withConfig(std::optional<Workspace::Config> config, Stack stack = Stack::web,
                     std::string localPath = "/Users/me/Notes") {
    auto w = Workspace::fromJson(row());
    w.config = std::move(config);
    w.stack = stack;
    w.localPath = std::move(localPath);
    return w;
}

TEST(WorkspaceTest, DecodesARowAndWritesNoAbsentKeys) {
    auto w = Workspace::fromJson(row());
    EXPECT_EQ(w.name, "Notes");
    EXPECT_EQ(w.stack, Stack::mobile);
    EXPECT_EQ(w.workspaceType, Workspace::WorkspaceType::standard);
    EXPECT_FALSE(w.repoUrl);
    EXPECT_FALSE(w.config);

    auto encoded = w.toJson();
    for (auto key : {"repo_url", "current_branch", "dev_server_command", "stream_url", "ai_context", "config"})
        EXPECT_FALSE(encoded.contains(key)) << key;
    EXPECT_EQ(encoded.at("workspace_type"), "standard");
    EXPECT_EQ(encoded.at("user_id"), "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
    EXPECT_EQ(encoded.at("updated_at"), "2026-02-01T10:05:00.250");
    EXPECT_EQ(encoded.size(), 10u);

    auto full = row();
    full["repo_url"] = "https://example.com/r.git";
    full["current_branch"] = "main";
    full["dev_server_command"] = nullptr;
    full["config"] = {{"language", "Swift"}};
    full["workspace_type"] = "openclaw";
    auto back = Workspace::fromJson(Workspace::fromJson(full).toJson());
    EXPECT_EQ(back.repoUrl, "https://example.com/r.git");
    EXPECT_EQ(back.currentBranch, "main");
    EXPECT_FALSE(back.devServerCommand);
    EXPECT_EQ(back.configLanguage(), "Swift");
    EXPECT_TRUE(back.isOpenClaw());
    EXPECT_EQ(back.createdAt, w.createdAt);
}

TEST(WorkspaceTest, WorkspaceTypeIsLenient) {
    struct Case {
        const char* name;
        std::optional<boost::json::value> value;
        Workspace::WorkspaceType expected;
    };
    const std::vector<Case> cases{
        {"missing", std::nullopt, Workspace::WorkspaceType::standard},
        {"null", boost::json::value(nullptr), Workspace::WorkspaceType::standard},
        {"unknown", boost::json::value("sandbox"), Workspace::WorkspaceType::standard},
        {"wrong case", boost::json::value("OpenClaw"), Workspace::WorkspaceType::standard},
        {"number", boost::json::value(2), Workspace::WorkspaceType::standard},
        {"openclaw", boost::json::value("openclaw"), Workspace::WorkspaceType::openClaw},
    };
    for (const auto& c : cases) {
        auto obj = row();
        if (c.value) obj["workspace_type"] = *c.value;
        EXPECT_EQ(Workspace::fromJson(obj).workspaceType, c.expected) << c.name;
    }
}

TEST(WorkspaceTest, StrictFieldsFailTheRow) {
    struct Case {
        const char* name;
        const char* key;
        std::optional<boost::json::value> value;  // nothing: remove the key
    };
    const std::vector<Case> cases{
        {"unknown stack", "stack", boost::json::value("desktop")},
        {"unknown status", "status", boost::json::value("stopped")},
        {"missing local path", "local_path", std::nullopt},
        {"null name", "name", boost::json::value(nullptr)},
        {"machine id not uuid", "machine_id", boost::json::value("mac-1")},
        {"config with a number", "config", boost::json::value({{"language", "Swift"}, {"port", 3000}})},
        {"config an array", "config", boost::json::value(boost::json::array{"a"})},
        {"repo url a number", "repo_url", boost::json::value(1)},
        {"bad date", "created_at", boost::json::value("2026-02-01 10:00")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto obj = row();
        if (c.value)
            obj[c.key] = *c.value;
        else
            obj.erase(c.key);
        EXPECT_THROW(Workspace::fromJson(obj), DecodingError);
    }
    auto obj = row();
    obj["created_at"] = "soon";
    try {
        Workspace::fromJson(obj);
        ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
        EXPECT_STREQ(e.what(), "Invalid date format: soon");
    }
}

TEST(WorkspaceTest, SubPathAndEffectivePath) {
    struct Case {
        const char* name;
        std::string localPath;
        std::optional<Workspace::Config> config;
        std::optional<std::string> subPath;
        bool hasSubPath;
        std::string effectivePath;
    };
    const std::vector<Case> cases{
        {"no config", "/r", std::nullopt, std::nullopt, false, "/r"},
        {"empty config", "/r", Workspace::Config{}, std::nullopt, false, "/r"},
        {"plain", "/r", Workspace::Config{{"subPath", "app"}}, "app", true, "/r/app"},
        {"slashes and blanks", "/r", Workspace::Config{{"subPath", " \n/apps/web/ \t"}}, "apps/web", true,
         "/r/apps/web"},
        {"white space only", "/r", Workspace::Config{{"subPath", "  \n"}}, std::nullopt, false, "/r"},
        {"only a slash", "/r", Workspace::Config{{"subPath", "/"}}, "", true, "/r"},
        {"only slashes", "/r/", Workspace::Config{{"subPath", "//"}}, "", true, "/r/"},
        {"local path ends in slash", "/r/", Workspace::Config{{"subPath", "app"}}, "app", true, "/r/app"},
        {"local path ends in two", "/r//", Workspace::Config{{"subPath", "app"}}, "app", true, "/r//app"},
        {"configured flag", "/r", Workspace::Config{{"subPathConfigured", "true"}}, std::nullopt, true, "/r"},
        {"flag capitalised", "/r", Workspace::Config{{"subPathConfigured", "True"}}, std::nullopt, false, "/r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = withConfig(c.config, Stack::web, c.localPath);
        EXPECT_EQ(w.subPath(), c.subPath);
        EXPECT_EQ(w.hasSubPath(), c.hasSubPath);
        EXPECT_EQ(w.effectivePath(), c.effectivePath);
    }
}

TEST(WorkspaceTest, BuildRunnerInference) {
    using C = Workspace::Config;
    struct Case {
        const char* name;
        std::optional<C> config;
        Stack stack;
        std::optional<Runner> expected;
    };
    const std::vector<Case> cases{
        {"expo router", C{{"framework", "Expo Router"}}, Stack::web, Runner::expo},
        {"react native any case", C{{"framework", "REACT Native"}}, Stack::web, Runner::expo},
        {"flutter", C{{"framework", "Flutter"}}, Stack::backend, Runner::flutter},
        {"swiftui", C{{"framework", "SwiftUI"}}, Stack::web, Runner::xcode},
        {"uikit", C{{"framework", "UIKit"}}, Stack::web, Runner::xcode},
        {"swift with vapor", C{{"language", "swift"}, {"framework", "VAPOR"}}, Stack::mobile, std::nullopt},
        {"swift alone", C{{"language", "SWIFT"}}, Stack::web, Runner::xcode},
        {"swift with other framework", C{{"language", "Swift"}, {"framework", "Hummingbird"}}, Stack::web,
         Runner::xcode},
        {"dart", C{{"language", "Dart"}}, Stack::web, Runner::flutter},
        {"kotlin on mobile", C{{"language", "kotlin"}}, Stack::mobile, std::nullopt},
        {"java on mobile", C{{"language", "Java"}}, Stack::mobile, std::nullopt},
        {"javascript is not java", C{{"language", "JavaScript"}}, Stack::mobile, Runner::xcode},
        {"unknown language mobile", C{{"language", "Rust"}}, Stack::mobile, Runner::xcode},
        {"unknown language web", C{{"language", "Rust"}}, Stack::web, std::nullopt},
        {"framework wins over kotlin", C{{"language", "Kotlin"}, {"framework", "Flutter"}}, Stack::mobile,
         Runner::flutter},
        {"unrelated keys only", C{{"subPath", "app"}}, Stack::mobile, Runner::xcode},
        {"no config mobile", std::nullopt, Stack::mobile, Runner::xcode},
        {"no config fullstack", std::nullopt, Stack::fullstack, std::nullopt},
        {"empty config mobile", C{}, Stack::mobile, Runner::xcode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = withConfig(c.config, c.stack);
        EXPECT_EQ(w.buildRunner(), c.expected);
        EXPECT_EQ(w.hasBuildRunner(), c.expected.has_value());
        EXPECT_EQ(w.usesXcode(), c.expected == Runner::xcode);
    }
}

TEST(WorkspaceTest, EnumerationRawValues) {
    EXPECT_EQ(rawValue(Workspace::WorkspaceType::openClaw), "openclaw");
    EXPECT_EQ(workspaceTypeFromRawValue("openClaw"), std::nullopt);
    EXPECT_EQ(workspaceStackFromRawValue("fullstack"), Stack::fullstack);
    EXPECT_EQ(workspaceStatusFromRawValue("Running"), std::nullopt);
    EXPECT_EQ(buildRunnerFromRawValue("expo"), Runner::expo);
    EXPECT_EQ(rawValue(Runner::flutter), "flutter");
}

}  // namespace
}  // namespace bexil
