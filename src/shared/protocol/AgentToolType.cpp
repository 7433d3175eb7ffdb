#include "shared/protocol/AgentToolType.hpp"

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "shared/util/UnicodeText.hpp"
#include "shared/util/Json.hpp"

namespace bexil {
namespace {

struct ToolEntry {
    std::string_view raw;
    std::string_view label;
    std::string_view icon;
};

constexpr std::array<ToolEntry, kAgentToolTypeCount> kEntries{{
    {"Read", "Reading", "doc.text.magnifyingglass"},
    {"Edit", "Editing", "pencil.line"},
    {"Write", "Writing", "doc.badge.plus"},
    {"Bash", "Running", "terminal"},
    {"Grep", "Searching", "magnifyingglass"},
    {"Glob", "Finding", "folder.fill"},
    {"Thinking", "Thinking", "brain"},
    {"TodoWrite", "Planning", "checklist"},
    {"Agent", "Sub-agent", "person.2"},
    {"WebSearch", "Searching web", "globe"},
    {"WebFetch", "Fetching", "globe"},
    {"Idle", "Idle", "pause.circle"},
    {"Unknown", "Working", "wrench"},
}};

const ToolEntry& entry(AgentToolType tool) noexcept { return kEntries[static_cast<std::size_t>(tool)]; }

// Priority order of the names an activity line is searched for.
constexpr std::array<AgentToolType, 10> kClassified{
    AgentToolType::read,      AgentToolType::edit,     AgentToolType::write,     AgentToolType::bash,
    AgentToolType::grep,      AgentToolType::glob,     AgentToolType::todoWrite, AgentToolType::agent,
    AgentToolType::webSearch, AgentToolType::webFetch,
};

// Which byte offsets of a line fall between two characters (grapheme
// clusters), so that a name only matches whole characters. Worked out at
// the first question: most lines hold no name at all and are never walked.
class CharacterBoundaries {
public:
    explicit CharacterBoundaries(std::string_view text) : text_(text) {}

    bool at(std::size_t offset) const {
        if (!walked_) walk();
        if (!boundaries_.empty()) return boundaries_[offset];
        // In ASCII only a carriage return and line feed pair is one character.
        return offset == 0 || offset == text_.size() || !(text_[offset - 1] == '\r' && text_[offset] == '\n');
    }

private:
    void walk() const {
        walked_ = true;
        bool ascii = true;
        for (unsigned char c : text_)
            if (c >= 0x80) ascii = false;
        if (ascii) return;
        boundaries_.assign(text_.size() + 1, false);
        boundaries_[0] = true;
        bool broken = forEachCharacterEnd(text_, [this](std::size_t end) {
            boundaries_[end] = true;
            return true;
        });
        if (!broken) boundaries_.assign(text_.size() + 1, true);
    }

    std::string_view text_;
    mutable bool walked_ = false;
    mutable std::vector<bool> boundaries_;
};

// `exceptAfter`: an occurrence right behind this text does not count.
bool containsWhole(std::string_view line, const CharacterBoundaries& bounds, std::string_view pattern,
                   std::string_view exceptAfter = {}) {
    for (auto pos = line.find(pattern); pos != std::string_view::npos; pos = line.find(pattern, pos + 1)) {
        if (!exceptAfter.empty() && line.substr(0, pos).ends_with(exceptAfter)) continue;
        if (bounds.at(pos) && bounds.at(pos + pattern.size())) return true;
    }
    return false;
}

bool beginsWithWhole(std::string_view line, const CharacterBoundaries& bounds, std::string_view pattern) {
    return line.starts_with(pattern) && bounds.at(pattern.size());
}

}  // namespace

std::string_view rawValue(AgentToolType tool) noexcept { return entry(tool).raw; }

std::optional<AgentToolType> toolTypeFromRawValue(std::string_view text) noexcept {
    for (auto tool : kAllAgentToolTypes)
        if (entry(tool).raw == text) return tool;
    return std::nullopt;
}

std::string_view label(AgentToolType tool) noexcept { return entry(tool).label; }
std::string_view iconName(AgentToolType tool) noexcept { return entry(tool).icon; }

std::optional<AgentToolType> fromActivityText(std::string_view text) {
    const auto line = trimWhitespaceAndNewlines(text);
    const CharacterBoundaries bounds(line);
    std::string pattern;
    for (auto tool : kClassified) {
        const auto name = rawValue(tool);
        // "Write" inside "TodoWrite" names the planning tool, not a file write.
        const std::string_view exceptAfter = tool == AgentToolType::write ? "Todo" : "";
        for (char mark : {'(', ':'}) {
            pattern.assign(name).push_back(mark);
            if (containsWhole(line, bounds, pattern, exceptAfter)) return tool;
        }
        for (char gap : {' ', '\t'}) {
            pattern.assign(name).push_back(gap);
            if (beginsWithWhole(line, bounds, pattern)) return tool;
        }
    }
    if (containsWhole(line, bounds, "Thinking")) return AgentToolType::thinking;
    return std::nullopt;
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, AgentToolType tool) {
    out = boost::json::string(rawValue(tool));
}

AgentToolType tag_invoke(boost::json::value_to_tag<AgentToolType>, const boost::json::value& value) {
    if (!value.is_string()) throw DecodingError("type mismatch: AgentToolType");
    auto tool = toolTypeFromRawValue(value.get_string());
    if (!tool) throw DecodingError("data corrupted: AgentToolType");
    return *tool;
}

}  // namespace bexil
