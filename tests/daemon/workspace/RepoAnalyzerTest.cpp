#include "daemon/workspace/RepoAnalyzer.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/TempFolder.hpp"

namespace bexil::workspace {
namespace {

namespace fs = std::filesystem;

class AnalyzerTest : public ::testing::Test {
protected:
    void write(const std::string& relative, const std::string& content = "") {
        auto p = temp_.path() / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << content;
    }
    RepoAnalysis analyze(const std::string& sub = "") {
        return RepoAnalyzer([](std::string_view p) { return std::string(p); }).analyze((temp_.path() / sub).string());
    }
    bexil::testing::TempFolder temp_{"bexil-analyze"};
};

TEST_F(AnalyzerTest, ClassifiesSingleFolders) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<std::string> language, framework, stack, command;
    } cases[] = {
        {{}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {{{"Makefile", ""}}, std::nullopt, std::nullopt, std::nullopt, "make"},
        {{{"package.json", R"({"dependencies":{"expo":"1","react-native":"1"}})"}},
         "JavaScript",
         "Expo",
         "mobile",
         "npx --no-install expo start"},
        {{{"package.json", R"({"devDependencies":{"react-native":"1"}})"}},
         "JavaScript",
         "React Native",
         "mobile",
         "npx --no-install react-native start"},
        {{{"package.json", R"({"dependencies":{"react":"1","express":"1"},"scripts":{"dev":"x","start":"y"}})"},
          {"yarn.lock", ""}},
         "JavaScript",
         "React",
         "web",
         "yarn run dev"},
        {{{"package.json", R"({"scripts":{"start":"y"}})"}, {"tsconfig.json", "{}"}},
         "TypeScript",
         std::nullopt,
         "web",
         "npm start"},
        {{{"package.json", "not json"}, {"requirements.txt", "flask"}},
         "Python",
         std::nullopt,
         "backend",
         std::nullopt},
        {{{"go.mod", "github.com/gin-gonic/gin"}}, "Go", "Gin", "backend", "go run ."},
        {{{"build.gradle", "com.android.application"}, {"gradlew", ""}},
         "Java",
         "Android",
         "mobile",
         "./gradlew installDebug"},
        {{{"App.sln", ""}, {"Lib.fsproj", ""}}, "F#", ".NET", "fullstack", "dotnet run"},
        {{{"My \"App\".xcodeproj/x", ""}},
         "Swift",
         "SwiftUI/UIKit",
         "mobile",
         "xcodebuild -scheme \"My \\\"App\\\"\" -destination 'platform=iOS Simulator,name=iPhone 15' build"},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string sub = "case" + std::to_string(n++);
        fs::create_directories(temp_.path() / sub);
        for (const auto& [name, content] : c.files) write(sub + "/" + name, content);
        auto a = analyze(sub);
        EXPECT_EQ(a.projectName, sub);
        EXPECT_EQ(a.language, c.language) << sub;
        EXPECT_EQ(a.framework, c.framework) << sub;
        EXPECT_EQ(a.stack, c.stack) << sub;
        EXPECT_EQ(a.suggestedCommand, c.command) << sub;
        EXPECT_FALSE(a.isMonorepo);
    }
}

TEST_F(AnalyzerTest, FindsSubProjectsOfAMonorepo) {
    write("package.json", R"({"workspaces":["apps/*","packages/*"]})");
    write("apps/web/package.json", R"({"dependencies":{"next":"1"},"scripts":{"dev":"next"}})");
    write("apps/api/go.mod", "module api");
    write("apps/my app/Cargo.toml", "");
    write("docs/package.json", "{}");
    write("apps/broken/package.json", "not json");
    auto a = analyze();
    EXPECT_TRUE(a.isMonorepo);
    EXPECT_EQ(a.stack, "fullstack");
    EXPECT_EQ(a.suggestedCommand, std::nullopt);
    ASSERT_TRUE(a.projects);
    ASSERT_EQ(a.projects->size(), 3u);
    EXPECT_EQ((*a.projects)[0].path, "apps/api");
    EXPECT_EQ((*a.projects)[0].suggestedCommand, "cd apps/api && go run .");
    EXPECT_EQ((*a.projects)[1].suggestedCommand, "cd apps/my\\ app && cargo run");
    EXPECT_EQ((*a.projects)[2].framework, "Next.js");
    EXPECT_EQ((*a.projects)[2].suggestedCommand, "cd apps/web && npm run dev");
    auto text = a.jsonString();
    EXPECT_EQ(RepoAnalysis::fromJson(boost::json::parse(text)), a);
    EXPECT_EQ(text.find("null"), std::string::npos);
}

TEST_F(AnalyzerTest, ReadsPnpmPatterns) {
    write("pnpm-workspace.yaml", "packages:\n  - 'apps/*'\n  - \"libs/*\"\n  - '!**/test/**'\n");
    EXPECT_EQ(RepoAnalyzer::workspacePatterns(temp_.path().string()),
              (std::vector<std::string>{"apps/*", "libs/*", "!**/test/**"}));
}

}  // namespace
}  // namespace bexil::workspace
