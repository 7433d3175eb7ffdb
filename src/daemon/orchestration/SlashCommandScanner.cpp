#include "daemon/orchestration/SlashCommandScanner.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <boost/json.hpp>
#include <unicode/uchar.h>

#include "daemon/agents/AgentText.hpp"
#include "daemon/orchestration/HomeFolder.hpp"

namespace bexil::orchestration::slashCommands {
namespace fs = std::filesystem;

namespace {

// Spaces, tabs and the other space separators; line breaks (a carriage
// return included) stay.
bool isBlank(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

std::string_view trimBlanks(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t length = 0;
        auto c = agents::text::decodeAt(s, begin, length);
        if (!c || !isBlank(*c)) break;
        begin += length;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t length = 0;
        auto c = agents::text::decodeAt(s, start, length);
        if (!c || start + length != end || !isBlank(*c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string firstCharacters(std::string_view s, std::size_t limit) {
    return std::string(agents::text::prefixCharacters(s, limit));
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        auto at = text.find('\n', start);
        if (at == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Entry names of a folder, ascending by character code; nothing when it
// cannot be listed.
std::optional<std::vector<std::string>> sortedNames(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool endsWithMd(const std::string& name) { return name.size() >= 3 && name.compare(name.size() - 3, 3, ".md") == 0; }

class Scan {
public:
    void take(const std::string& path, const std::string& derivedName) {
        if (!taken_.insert(derivedName).second) return;
        auto [name, description] = parseSlashCommandFile(path, derivedName);
        entries_.push_back({{"name", std::move(name)}, {"description", std::move(description)}});
    }

    void commandFolder(const std::string& folder) {
        auto names = sortedNames(folder);
        if (!names) return;
        for (auto& n : *names) {
            auto entry = folder + "/" + n;
            std::error_code ec;
            if (fs::is_directory(entry, ec)) {
                auto inner = sortedNames(entry);
                if (!inner) continue;
                for (auto& f : *inner)
                    if (endsWithMd(f)) take(entry + "/" + f, "/" + n + ":" + f.substr(0, f.size() - 3));
            } else if (endsWithMd(n)) {
                take(entry, "/" + n.substr(0, n.size() - 3));
            }
        }
    }

    void skillFolder(const std::string& folder) {
        auto names = sortedNames(folder);
        if (!names) return;
        for (auto& e : *names) {
            std::error_code ec;
            fs::path resolved = fs::canonical(folder + "/" + e, ec);
            if (ec) resolved = folder + "/" + e;
            auto skill = resolved.string() + "/SKILL.md";
            if (!fs::exists(fs::symlink_status(skill, ec))) continue;
            take(skill, "/" + e);
        }
    }

    std::vector<Entry> result() && { return std::move(entries_); }

private:
    std::set<std::string> taken_;
    std::vector<Entry> entries_;
};

}  // namespace

std::vector<Entry> scanSlashCommands(const std::string& home, const std::vector<std::string>& folders) {
    std::vector<std::string> bases{homeFolder::cutAtContainer(home)};
    bases.insert(bases.end(), folders.begin(), folders.end());
    Scan scan;
    for (auto& base : bases) scan.commandFolder(base + "/.claude/commands");
    for (auto& base : bases) scan.skillFolder(base + "/.claude/skills");
    return std::move(scan).result();
}

std::pair<std::string, std::string> parseSlashCommandFile(const std::string& path, const std::string& defaultName) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return {defaultName, ""};
    std::string text(kReadLimit, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (file.bad()) return {defaultName, ""};
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (!agents::text::isValidUtf8(text)) return {defaultName, ""};

    auto lines = splitLines(text);
    const bool frontMatter = text.rfind("---", 0) == 0;
    std::string name = defaultName;
    std::string description;
    if (frontMatter) {
        for (std::size_t i = 1; i < lines.size(); ++i) {
            auto line = trimBlanks(lines[i]);
            if (line == "---") break;
            if (line.rfind("name:", 0) == 0) {
                auto value = trimBlanks(line.substr(5));
                if (!value.empty()) name = "/" + std::string(value);
            } else if (line.rfind("description:", 0) == 0) {
                description = firstCharacters(trimBlanks(line.substr(12)), kDescriptionLimit);
            }
        }
    }
    if (!description.empty()) return {name, description};

    std::size_t bodyStart = 0;
    if (frontMatter) {
        int fences = 0;
        bodyStart = lines.size();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (trimBlanks(lines[i]) == "---" && ++fences == 2) {
                bodyStart = i + 1;
                break;
            }
        }
    }
    for (std::size_t i = bodyStart; i < lines.size(); ++i) {
        auto line = trimBlanks(lines[i]);
        if (line.empty()) continue;
        std::size_t at = 0;
        while (at < line.size() && line[at] == '#') ++at;
        if (at > 0) {
            while (at < line.size()) {
                std::size_t length = 0;
                auto c = agents::text::decodeAt(line, at, length);
                if (!c || !agents::text::isWhitespace(*c)) break;
                at += length;
            }
        }
        return {name, firstCharacters(line.substr(at), kDescriptionLimit)};
    }
    return {name, ""};
}

std::vector<std::string> requestFolders(const std::set<std::string>& registered, const std::optional<std::string>& path,
                                        const std::string& home) {
    std::vector<std::string> folders(registered.begin(), registered.end());
    if (!path || path->empty()) return folders;
    std::error_code ec;
    fs::path absolute = fs::absolute(homeFolder::expandTilde(*path, home), ec);
    if (ec) return folders;
    auto resolved = fs::weakly_canonical(absolute, ec);
    std::string folder = (ec ? absolute.lexically_normal() : resolved).string();
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    return folders;
}

WSPacket::Payload slashCommandsPayload(const std::vector<Entry>& entries) {
    boost::json::array list;
    for (auto& entry : entries) {
        boost::json::object item;
        for (auto& [key, value] : entry) item[key] = value;
        list.push_back(std::move(item));
    }
    return {{"commands", boost::json::serialize(list)}};
}

}  // namespace bexil::orchestration::slashCommands
