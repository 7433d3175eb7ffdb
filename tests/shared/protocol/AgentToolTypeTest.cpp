#include "shared/protocol/AgentToolType.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "shared/util/Json.hpp"

namespace bexil {
namespace {

TEST(AgentToolTypeTest, CatalogueRoundTrips) {
    struct Row {
        AgentToolType tool;
        std::string_view raw, label, icon;
    };
    const std::vector<Row> rows{
        {AgentToolType::read, "Read", "Reading", "doc.text.magnifyingglass"},
        {AgentToolType::edit, "Edit", "Editing", "pencil.line"},
        {AgentToolType::write, "Write", "Writing", "doc.badge.plus"},
        {AgentToolType::bash, "Bash", "Running", "terminal"},
        {AgentToolType::grep, "Grep", "Searching", "magnifyingglass"},
        {AgentToolType::glob, "Glob", "Finding", "folder.fill"},
        {AgentToolType::thinking, "Thinking", "Thinking", "brain"},
        {AgentToolType::todoWrite, "TodoWrite", "Planning", "checklist"},
        {AgentToolType::agent, "Agent", "Sub-agent", "person.2"},
        {AgentToolType::webSearch, "WebSearch", "Searching web", "globe"},
        {AgentToolType::webFetch, "WebFetch", "Fetching", "globe"},
        {AgentToolType::idle, "Idle", "Idle", "pause.circle"},
        {AgentToolType::unknown, "Unknown", "Working", "wrench"},
    };
    ASSERT_EQ(rows.size(), kAllAgentToolTypes.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        EXPECT_EQ(kAllAgentToolTypes[i], r.tool);
        EXPECT_EQ(rawValue(r.tool), r.raw);
        EXPECT_EQ(toolTypeFromRawValue(r.raw), r.tool);
        EXPECT_EQ(label(r.tool), r.label);
        EXPECT_EQ(iconName(r.tool), r.icon);
        EXPECT_EQ(boost::json::value_to<AgentToolType>(boost::json::value_from(r.tool)), r.tool);
    }
    EXPECT_FALSE(toolTypeFromRawValue("read"));
    EXPECT_THROW(boost::json::value_to<AgentToolType>(boost::json::value("bash")), DecodingError);
}

TEST(AgentToolTypeTest, ClassifiesActivityLines) {
    struct Case {
        std::string line;
        std::optional<AgentToolType> expected;
    };
    const std::vector<Case> cases{
        {"Read(src/main.c)", AgentToolType::read},
        {"Bash: make test", AgentToolType::bash},
        {"Grep TODO", AgentToolType::grep},
        {"WebFetch\thttps://example.com", AgentToolType::webFetch},
        {"  Edit(x)\n", AgentToolType::edit},
        {"\t Glob: **/*.swift \r\n", AgentToolType::glob},
        {"Bash(cat notes) Read(x)", AgentToolType::read},
        {"\xE2\x8F\xBA WebSearch: swift actors", AgentToolType::webSearch},
        {"Agent(explore the repo)", AgentToolType::agent},
        {"Reading a file", std::nullopt},
        {"read(x)", std::nullopt},
        {"Thinking...", AgentToolType::thinking},
        {"Still Thinking hard", AgentToolType::thinking},
        {"Bash", std::nullopt},
        {"  Bash  ", std::nullopt},
        {"", std::nullopt},
        {"Idle", std::nullopt},
        {"Unknown(x)", std::nullopt},
        // Non-breaking and ideographic spaces trim like blanks.
        {"\xC2\xA0Read(x)\xE3\x80\x80", AgentToolType::read},
        // A combining accent on the mark makes another character.
        {"Read(\xCC\x81x)", std::nullopt},
        {"Read(\xCC\x81x) Bash: y", AgentToolType::bash},
    };
    for (const auto& c : cases) EXPECT_EQ(fromActivityText(c.line), c.expected) << '"' << c.line << '"';
}

TEST(AgentToolTypeTest, TodoWriteLinesAreNotFileWrites) {
    struct Case {
        std::string line;
        std::optional<AgentToolType> expected;
    };
    const std::vector<Case> cases{
        {"\xE2\x8F\xBA TodoWrite: 3 items", AgentToolType::todoWrite},
        {"TodoWrite(plan)", AgentToolType::todoWrite},
        {"TodoWrite update", AgentToolType::todoWrite},
        {"TodoWrite: plan, then Write(out.txt)", AgentToolType::write},
        {"Write(out.txt)", AgentToolType::write},
    };
    for (const auto& c : cases) EXPECT_EQ(fromActivityText(c.line), c.expected) << '"' << c.line << '"';
}

}  // namespace
}  // namespace bexil
