#include "shared/protocol/Workspace.hpp"

#include <array>
#include <utility>

#include "shared/util/UnicodeText.hpp"

namespace bexil {
namespace {

template <class E, std::size_t N>
using Names = std::array<std::pair<E, std::string_view>, N>;

constexpr Names<Workspace::WorkspaceStack, 4> kStacks{{
    {Workspace::WorkspaceStack::web, "web"},
    {Workspace::WorkspaceStack::mobile, "mobile"},
    {Workspace::WorkspaceStack::backend, "backend"},
    {Workspace::WorkspaceStack::fullstack, "fullstack"},
}};
constexpr Names<Workspace::WorkspaceStatus, 4> kStatuses{{
    {Workspace::WorkspaceStatus::idle, "idle"},
    {Workspace::WorkspaceStatus::starting, "starting"},
    {Workspace::WorkspaceStatus::running, "running"},
    {Workspace::WorkspaceStatus::error, "error"},
}};
constexpr Names<Workspace::WorkspaceType, 2> kTypes{{
    {Workspace::WorkspaceType::standard, "standard"},
    {Workspace::WorkspaceType::openClaw, "openclaw"},
}};
constexpr Names<Workspace::BuildRunner, 3> kRunners{{
    {Workspace::BuildRunner::xcode, "xcode"},
    {Workspace::BuildRunner::expo, "expo"},
    {Workspace::BuildRunner::flutter, "flutter"},
}};

template <class E, std::size_t N>
std::string_view nameOf(const Names<E, N>& names, E value) noexcept {
    for (const auto& [e, name] : names)
        if (e == value) return name;
    return {};
}

template <class E, std::size_t N>
std::optional<E> lookup(const Names<E, N>& names, std::string_view text) noexcept {
    for (const auto& [e, name] : names)
        if (name == text) return e;
    return std::nullopt;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string_view rawValue(Workspace::WorkspaceStack value) noexcept { return nameOf(kStacks, value); }
std::string_view rawValue(Workspace::WorkspaceStatus value) noexcept { return nameOf(kStatuses, value); }
std::string_view rawValue(Workspace::WorkspaceType value) noexcept { return nameOf(kTypes, value); }
std::string_view rawValue(Workspace::BuildRunner value) noexcept { return nameOf(kRunners, value); }
std::optional<Workspace::WorkspaceStack> workspaceStackFromRawValue(std::string_view text) noexcept {
    return lookup(kStacks, text);
}
std::optional<Workspace::WorkspaceStatus> workspaceStatusFromRawValue(std::string_view text) noexcept {
    return lookup(kStatuses, text);
}
std::optional<Workspace::WorkspaceType> workspaceTypeFromRawValue(std::string_view text) noexcept {
    return lookup(kTypes, text);
}
std::optional<Workspace::BuildRunner> buildRunnerFromRawValue(std::string_view text) noexcept {
    return lookup(kRunners, text);
}

std::optional<std::string> Workspace::configValue(std::string_view key) const {
    if (!config) return std::nullopt;
    auto it = config->find(key);
    if (it == config->end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> Workspace::subPath() const {
    auto raw = configValue("subPath");
    if (!raw) return std::nullopt;
    auto text = trimWhitespaceAndNewlines(*raw);
    if (text.empty()) return std::nullopt;
    auto first = text.find_first_not_of('/');
    if (first == std::string_view::npos) return std::string();
    auto last = text.find_last_not_of('/');
    return std::string(text.substr(first, last - first + 1));
}

bool Workspace::hasSubPath() const {
    if (subPath()) return true;
    return configValue("subPathConfigured") == "true";
}

std::string Workspace::effectivePath() const {
    auto sub = subPath();
    if (!sub || sub->empty()) return localPath;
    std::string base = localPath;
    if (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + *sub;
}

std::optional<Workspace::BuildRunner> Workspace::buildRunner() const {
    if (config && !config->empty()) {
        const auto framework = configValue("framework");
        const auto language = configValue("language");
        if (framework) {
            const auto lower = lowercased(*framework);
            if (contains(lower, "expo") || contains(lower, "react native")) return BuildRunner::expo;
            if (contains(lower, "flutter")) return BuildRunner::flutter;
            if (contains(lower, "swiftui") || contains(lower, "uikit")) return BuildRunner::xcode;
        }
        if (language && lowercased(*language) == "swift") {
            if (framework && lowercased(*framework) == "vapor") return std::nullopt;
            return BuildRunner::xcode;
        }
        if (language) {
            const auto lower = lowercased(*language);
            if (lower == "dart") return BuildRunner::flutter;
            if (lower == "kotlin" || lower == "java") return std::nullopt;
        }
    }
    if (stack == WorkspaceStack::mobile) return BuildRunner::xcode;
    return std::nullopt;
}

boost::json::object Workspace::toJson() const {
    boost::json::object obj{
        {"id", uuidUpper(id)},
        {"user_id", uuidUpper(userId)},
        {"machine_id", uuidUpper(machineId)},
        {"name", name},
    };
    json::putOptional(obj, "repo_url", repoUrl);
    obj["local_path"] = localPath;
    obj["stack"] = rawValue(stack);
    obj["status"] = rawValue(status);
    obj["workspace_type"] = rawValue(workspaceType);
    json::putOptional(obj, "current_branch", currentBranch);
    json::putOptional(obj, "dev_server_command", devServerCommand);
    json::putOptional(obj, "stream_url", streamUrl);
    json::putOptional(obj, "ai_context", aiContext);
    if (config) obj["config"] = json::toObject(*config);
    obj["created_at"] = formatBackendDate(createdAt);
    obj["updated_at"] = formatBackendDate(updatedAt);
    return obj;
}

Workspace Workspace::fromJson(const boost::json::value& value) {
    const auto& obj = json::requireObject(value, "Workspace");
    Workspace w;
    w.id = json::requireUuid(obj, "id");
    w.userId = json::requireUuid(obj, "user_id");
    w.machineId = json::requireUuid(obj, "machine_id");
    w.name = json::requireString(obj, "name");
    w.repoUrl = json::optionalString(obj, "repo_url");
    w.localPath = json::requireString(obj, "local_path");
    w.stack = json::requireEnum(obj, "stack", workspaceStackFromRawValue);
    w.status = json::requireEnum(obj, "status", workspaceStatusFromRawValue);
    // Rows written before the type existed, or by a newer client, still read.
    w.workspaceType = WorkspaceType::standard;
    if (auto* type = json::optionalKey(obj, "workspace_type"); type && type->is_string())
        w.workspaceType = workspaceTypeFromRawValue(type->get_string()).value_or(WorkspaceType::standard);
    w.currentBranch = json::optionalString(obj, "current_branch");
    w.devServerCommand = json::optionalString(obj, "dev_server_command");
    w.streamUrl = json::optionalString(obj, "stream_url");
    w.aiContext = json::optionalString(obj, "ai_context");
    w.config = json::optionalStringMap(obj, "config");
    w.createdAt = json::requireBackendDate(obj, "created_at");
    w.updatedAt = json::requireBackendDate(obj, "updated_at");
    return w;
}

}  // namespace bexil
