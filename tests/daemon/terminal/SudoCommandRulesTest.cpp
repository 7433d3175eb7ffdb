#include "daemon/terminal/SudoCommandRules.hpp"

#include <filesystem>

#include <gtest/gtest.h>

namespace bexil::terminal {
namespace {

TEST(SudoCommandRulesTest, AllowsOnlyListedPrefixesWithoutShellTokens) {
    struct Case {
        const char* command;
        bool allowed;
    };
    const Case cases[] = {
        {"npm install left-pad", true},
        {"sudo -S npm install left-pad", true},
        {"  npm   ci  ", true},
        {"mkdir", true},
        {"killall node", true},
        {"sudo -S -E -n chmod 644 file", true},
        {"npm installer", false},
        {"mkdirs x", false},
        {"sudo", false},
        {"   ", false},
        {"sudo -u root kill 1", false},
        {"chmod 644 file\nrm -rf /", false},
        {"npm install x && rm -rf /", false},
        {"npm install x; id", false},
        {"npm install $(id)", false},
        {"npm install `id`", false},
        {"chown me f > /etc/passwd", false},
        {"kill -9 12 | cat", false},
        {"rm -rf /", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isCommandAllowed(c.command), c.allowed) << c.command;
}

TEST(SudoCommandRulesTest, NormalisingDropsSudoAndItsOwnOptionsOnly) {
    EXPECT_EQ(normalizeCommandWords(" sudo -S -v\tnpm  ci "), (std::vector<std::string>{"npm", "ci"}));
    EXPECT_EQ(normalizeCommandWords("sudo -u root kill 1"), (std::vector<std::string>{"-u", "root", "kill", "1"}));
    EXPECT_EQ(normalizeCommandWords("a\nb c"), (std::vector<std::string>{"a\nb", "c"}));
    EXPECT_TRUE(normalizeCommandWords("sudo -S").empty());
    EXPECT_EQ(sudoCategoryName(SudoCategory::devTools), "devTools");
    EXPECT_EQ(sudoCategoryNamed("processControl"), SudoCategory::processControl);
    std::size_t total = 0;
    for (auto category : allSudoCategories()) total += allowedPrefixes(category).size();
    EXPECT_EQ(total, 30u);
}

TEST(SudoCommandRulesTest, ResolvesBareNamesInTheToolFolders) {
    EXPECT_EQ(resolveExecutable("/custom/tool"), "/custom/tool");
    EXPECT_EQ(resolveExecutable("sh"), std::filesystem::exists("/usr/bin/sh") ? "/usr/bin/sh" : "/bin/sh");
    EXPECT_EQ(resolveExecutable("no-such-tool-here"), "no-such-tool-here");
}

}  // namespace
}  // namespace bexil::terminal
