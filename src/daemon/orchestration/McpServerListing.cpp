#include "daemon/orchestration/McpServerListing.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "daemon/orchestration/HomeFolder.hpp"
#include "shared/util/Json.hpp"

namespace bexil::orchestration::mcpServers {
namespace json = boost::json;

namespace {

std::optional<json::object> readObject(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) return std::nullopt;
    boost::system::error_code ec;
    auto value = json::parse(text.str(), ec);
    if (ec || !value.is_object()) return std::nullopt;
    return std::move(value.get_object());
}

using bexil::json::arrayMember;
using bexil::json::objectMember;
using bexil::json::stringMember;

Entry entry(std::string name, const std::string& engine, const char* scope, const json::value& config) {
    return {{"name", std::move(name)},
            {"engine", engine},
            {"scope", scope},
            {"type", mcpServerType(config)},
            {"command", mcpServerCommandLine(config)}};
}

}  // namespace

std::string mcpServerType(const json::value& config) {
    if (!config.is_object()) return "unknown";
    auto& c = config.get_object();
    if (auto type = stringMember(c, "type")) return std::string(*type);
    if (c.contains("command")) return "command";
    if (c.contains("url")) return "http";
    return "unknown";
}

std::string mcpServerCommandLine(const json::value& config) {
    if (!config.is_object()) return "";
    auto& c = config.get_object();
    if (auto url = stringMember(c, "url")) return std::string(*url);
    auto command = stringMember(c, "command");
    if (!command) return "";
    std::string line(*command);
    if (auto* args = arrayMember(c, "args")) {
        auto& list = *args;
        bool allStrings = std::all_of(list.begin(), list.end(), [](const json::value& v) { return v.is_string(); });
        if (allStrings)
            for (auto& a : list) line += " " + std::string(a.get_string());
    }
    return line;
}

void collectMCPServers(std::vector<Entry>& list, const std::string& path, const std::string& engine,
                       const std::string& serverKey, const std::optional<std::string>& fallbackKey,
                       const std::optional<std::string>& projectsKey, const std::optional<std::string>& projectPath,
                       const std::string& home) {
    auto root = readObject(path);
    if (!root) return;
    const json::object* servers = objectMember(*root, serverKey);
    if (!servers && fallbackKey) servers = objectMember(*root, *fallbackKey);
    if (servers)
        for (auto& [name, config] : *servers) list.push_back(entry(std::string(name), engine, "global", config));

    if (!projectsKey || !projectPath) return;
    auto* projects = objectMember(*root, *projectsKey);
    if (!projects) return;
    auto* project = objectMember(*projects, homeFolder::expandTilde(*projectPath, home));
    if (!project) return;
    auto* own = objectMember(*project, serverKey);
    if (!own) return;
    for (auto& [key, config] : *own) {
        std::string name(key);
        bool listed = std::any_of(list.begin(), list.end(),
                                  [&](const Entry& e) { return e.at("name") == name && e.at("engine") == engine; });
        if (!listed) list.push_back(entry(std::move(name), engine, "project", config));
    }
}

std::vector<Entry> scanMCPServers(const std::string& platformHome, const std::optional<std::string>& projectPath) {
    const std::string home = homeFolder::withoutContainer(platformHome);
    // VS Code keeps its user settings, and the extensions theirs, here on Linux.
    const std::string vscode = home + "/.config/Code/User";
    std::vector<Entry> list;
    collectMCPServers(list, home + "/.claude.json", "claude", "mcpServers", std::nullopt, std::string("projects"),
                      projectPath, home);
    struct File {
        std::string path, engine, key;
        std::optional<std::string> fallback;
    };
    const File files[] = {
        {home + "/.gemini/settings.json", "gemini", "mcpServers", std::nullopt},
        {home + "/.cursor/mcp.json", "cursor", "mcpServers", std::nullopt},
        {home + "/.codeium/windsurf/mcp_config.json", "windsurf", "mcpServers", std::nullopt},
        {home + "/.config/amp/settings.json", "amp", "mcpServers", std::string("amp.mcpServers")},
        {vscode + "/globalStorage/vendorext.claude-dev/settings/cline_mcp_settings.json", "cline", "mcpServers",
         std::nullopt},
        {vscode + "/mcp.json", "copilot", "servers", std::string("mcpServers")},
    };
    for (auto& f : files)
        collectMCPServers(list, f.path, f.engine, f.key, f.fallback, std::nullopt, std::nullopt, home);
    return list;
}

WSPacket::Payload mcpListPayload(const std::vector<Entry>& entries) {
    json::array list;
    for (auto& e : entries) {
        json::object item;
        for (auto& [key, value] : e) item[key] = value;
        list.push_back(std::move(item));
    }
    return {{"mcps", json::serialize(list)}, {"success", "true"}};
}

}  // namespace bexil::orchestration::mcpServers
