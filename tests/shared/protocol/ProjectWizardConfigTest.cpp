#include "shared/protocol/ProjectWizardConfig.hpp"

#include <gtest/gtest.h>

#include "shared/util/Json.hpp"

namespace bexil {
namespace {

const std::string kBase =
    R"({"projectName":"Notes","projectDescription":"A notes app","language":"Swift","framework":"SwiftUI",)"
    R"("stack":"mobile","suggestedPath":"~/Projects/Notes","initialPrompt":"Build it")";

TEST(ProjectWizardConfigTest, ParsesWithAndWithoutNotes) {
    auto config = ProjectWizardConfig::fromJSONString(kBase + R"(,"dependencies":["a","b"]})");
    EXPECT_EQ(config.projectName, "Notes");
    EXPECT_EQ(config.dependencies, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(config.additionalNotes);

    EXPECT_EQ(ProjectWizardConfig::fromJSONString(kBase + R"(,"dependencies":["a","b"],"additionalNotes":null})"),
              config);
    auto empty = ProjectWizardConfig::fromJSONString(kBase + R"(,"dependencies":[],"extra":5})");
    EXPECT_TRUE(empty.dependencies.empty());
    EXPECT_EQ(ProjectWizardConfig::fromJSONString(kBase + R"(,"dependencies":[],"additionalNotes":"dark mode"})")
                  .additionalNotes,
              "dark mode");
}

TEST(ProjectWizardConfigTest, FailuresCarryTheReadersError) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases{
        {"no dependencies", kBase + "}", "key not found: dependencies"},
        {"dependencies a string", kBase + R"(,"dependencies":"a"})", "type mismatch: dependencies"},
        {"dependency a number", kBase + R"(,"dependencies":["a",1]})", "type mismatch: dependencies"},
        {"notes a number", kBase + R"(,"dependencies":[],"additionalNotes":3})", "type mismatch: additionalNotes"},
        {"not an object", "[]", "type mismatch: ProjectWizardConfig"},
        {"invalid utf-8", kBase + ",\"dependencies\":[\"\xFF\"]}", "Invalid JSON string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ProjectWizardConfig::fromJSONString(c.text);
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    try {
        ProjectWizardConfig::fromJSONString("definitely not json");
        ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
        EXPECT_NE(std::string(e.what()), "Invalid JSON string");
    }
}

TEST(ProjectWizardConfigTest, JsonStringRoundTrips) {
    ProjectWizardConfig config{
        "Ünïcode \"quoted\"", "d", "Dart", "Flutter", {"http", "provider"}, "mobile", "/tmp/x", "go", std::nullopt};
    auto text = config.toJSONString();
    EXPECT_EQ(text.find("additionalNotes"), std::string::npos);
    EXPECT_EQ(ProjectWizardConfig::fromJSONString(text), config);
    config.additionalNotes = "";
    EXPECT_EQ(ProjectWizardConfig::fromJSONString(config.toJSONString()), config);
    config.projectName = "\xC3";
    EXPECT_EQ(config.toJSONString(), "{}");
}

}  // namespace
}  // namespace bexil
