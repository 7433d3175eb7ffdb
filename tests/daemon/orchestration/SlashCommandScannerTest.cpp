#include "daemon/orchestration/SlashCommandScanner.hpp"

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/TempFolder.hpp"

namespace bexil::orchestration {
namespace {

namespace fs = std::filesystem;
using slashCommands::Entry;
using slashCommands::parseSlashCommandFile;
using slashCommands::scanSlashCommands;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (auto& e : entries) out.push_back(e.at("name"));
    return out;
}

class SlashCommandScannerTest : public ::testing::Test {
protected:
    testing::TempFolder temp;
    fs::path home = temp / "home";
    fs::path workspace = temp / "project";
};

TEST_F(SlashCommandScannerTest, OrdersCommandsBeforeSkillsAndLetsTheFirstNameWin) {
    write(home / ".claude/commands/review.md", "Review from home\n");
    write(home / ".claude/commands/Zeta.md", "upper case sorts first\n");
    write(home / ".claude/commands/deploy.md", "# Deploy it\n");
    write(home / ".claude/commands/git/commit.md", "commit\n");
    write(home / ".claude/commands/git/deeper/nested.md", "never\n");
    write(home / ".claude/commands/notes.MD", "ignored\n");
    write(home / ".claude/commands/notes.txt", "ignored\n");
    write(home / ".claude/commands/folder.md/inside.md", "a folder named .md is a folder\n");
    write(workspace / ".claude/commands/review.md", "Review from the workspace\n");
    write(workspace / ".claude/commands/local.md", "Local command\n");
    write(home / ".claude/skills/deploy/SKILL.md", "---\ndescription: the skill\n---\n");
    write(home / ".claude/skills/lint/SKILL.md", "---\nname: linter\ndescription: Lints\n---\n");
    write(home / ".claude/skills/empty/README.md", "no skill file\n");
    // A link to a skill folder elsewhere is listed under the link's name.
    write(temp / "elsewhere/real/SKILL.md", "Linked skill\n");
    fs::create_symlink(temp / "elsewhere/real", home / ".claude/skills/linked");

    auto entries = scanSlashCommands(home.string(), {workspace.string()});
    EXPECT_EQ(names(entries), (std::vector<std::string>{"/Zeta", "/deploy", "/folder.md:inside", "/git:commit",
                                                        "/review", "/local", "/linked", "/linter"}));
    EXPECT_EQ(entries[4].at("description"), "Review from home");
    EXPECT_EQ(entries[1].at("description"), "Deploy it");
    EXPECT_EQ(entries[6].at("description"), "Linked skill");
    EXPECT_EQ(entries[7].at("description"), "Lints");
}

TEST_F(SlashCommandScannerTest, TheContainerHomeMapsBackToTheUsersOwn) {
    write(home / ".claude/commands/one.md", "x\n");
    auto entries = scanSlashCommands(home.string() + "/Library/Containers/com.bexil.macos/Data/rest", {});
    EXPECT_EQ(names(entries), (std::vector<std::string>{"/one"}));
}

TEST_F(SlashCommandScannerTest, FrontMatterNamesDoNotTakeADerivedName) {
    write(home / ".claude/commands/fix.md", "---\nname: pr\n---\nbody\n");
    write(home / ".claude/commands/pr.md", "the real pr\n");
    EXPECT_EQ(names(scanSlashCommands(home.string(), {})), (std::vector<std::string>{"/pr", "/pr"}));
}

TEST_F(SlashCommandScannerTest, ParsesDescriptionsFromFrontMatterOrTheFirstBodyLine) {
    const std::string longText(100, 'x');
    const std::string accented = std::string(90, 'a') + "\xC3\xA9";  // 91 characters, one of two bytes
    struct Case {
        std::string text, name, description;
    } cases[] = {
        {"---\nname:  review \ndescription:\tChecks the diff \n---\nBody\n", "/review", "Checks the diff"},
        {"---\nname:\ndescription: first\ndescription: second\n---\n", "/default", "second"},
        {"---\ndescription:\n---\n\n## Title of it\n", "/default", "Title of it"},
        {"\n\n#Heading\nmore\n", "/default", "Heading"},
        {"---\ndescription:\nstill front matter\n", "/default", ""},
        {"---\ndescription: " + longText + "\n---\n", "/default", std::string(80, 'x')},
        {std::string(100, 'a') + "\xC3\xA9\n", "/default", std::string(80, 'a')},
        {"\xC2\xA0 spaced \xC2\xA0\n", "/default", "spaced"},
        {"   \n\n", "/default", ""},
    };
    for (auto& c : cases) {
        write(temp / "file.md", c.text);
        auto [name, description] = parseSlashCommandFile((temp / "file.md").string(), "/default");
        EXPECT_EQ(name, c.name) << c.text;
        EXPECT_EQ(description, c.description) << c.text;
    }
    write(temp / "file.md", "---\ndescription: " + accented + "\n---\n");
    auto cut = parseSlashCommandFile((temp / "file.md").string(), "/d").second;
    EXPECT_EQ(cut, std::string(80, 'a'));
}

TEST_F(SlashCommandScannerTest, AFileCutInsideACharacterOrMissingKeepsItsDerivedName) {
    write(temp / "cut.md", "# Title\n" + std::string(2047 - 8, 'a') + "\xC3\xA9");
    EXPECT_EQ(parseSlashCommandFile((temp / "cut.md").string(), "/cut"),
              std::make_pair(std::string("/cut"), std::string()));
    EXPECT_EQ(parseSlashCommandFile((temp / "missing.md").string(), "/m"),
              std::make_pair(std::string("/m"), std::string()));
}

TEST_F(SlashCommandScannerTest, RequestFoldersAddTheResolvedPathOnce) {
    fs::create_directories(workspace);
    fs::create_symlink(workspace, temp / "link");
    std::set<std::string> registered{workspace.string()};
    EXPECT_EQ(slashCommands::requestFolders(registered, (temp / "link").string(), home.string()),
              (std::vector<std::string>{workspace.string()}));
    fs::create_directories(home / "other");
    EXPECT_EQ(slashCommands::requestFolders(registered, std::string("~/other"), home.string()),
              (std::vector<std::string>{workspace.string(), (home / "other").string()}));
    EXPECT_EQ(slashCommands::requestFolders(registered, std::nullopt, home.string()),
              (std::vector<std::string>{workspace.string()}));
}

TEST_F(SlashCommandScannerTest, PayloadHoldsTheListAsCompactJson) {
    EXPECT_EQ(slashCommands::slashCommandsPayload({}), (WSPacket::Payload{{"commands", "[]"}}));
    auto payload = slashCommands::slashCommandsPayload({{{"name", "/a"}, {"description", "b"}}});
    EXPECT_EQ(boost::json::parse(payload.at("commands")), boost::json::parse(R"([{"name":"/a","description":"b"}])"));
}

}  // namespace
}  // namespace bexil::orchestration
