#include "daemon/workspace/RepoAnalysis.hpp"

#include "shared/util/Json.hpp"

namespace bexil::workspace {

boost::json::object RepoSubProject::toJson() const {
    boost::json::object obj;
    obj["name"] = name;
    obj["path"] = path;
    json::putOptional(obj, "stack", stack);
    json::putOptional(obj, "framework", framework);
    json::putOptional(obj, "language", language);
    json::putOptional(obj, "suggestedCommand", suggestedCommand);
    return obj;
}

RepoSubProject RepoSubProject::fromJson(const boost::json::value& value) {
    const auto& obj = json::requireObject(value, "RepoSubProject");
    RepoSubProject p;
    p.name = json::requireString(obj, "name");
    p.path = json::requireString(obj, "path");
    p.stack = json::optionalString(obj, "stack");
    p.framework = json::optionalString(obj, "framework");
    p.language = json::optionalString(obj, "language");
    p.suggestedCommand = json::optionalString(obj, "suggestedCommand");
    return p;
}

boost::json::object RepoAnalysis::toJson() const {
    boost::json::object obj;
    json::putOptional(obj, "language", language);
    json::putOptional(obj, "framework", framework);
    json::putOptional(obj, "stack", stack);
    json::putOptional(obj, "projectName", projectName);
    json::putOptional(obj, "suggestedCommand", suggestedCommand);
    if (scripts) {
        boost::json::object s;
        for (const auto& [k, v] : *scripts) s[k] = v;
        obj["scripts"] = std::move(s);
    }
    obj["hasClaudeMd"] = hasClaudeMd;
    obj["hasCursorRules"] = hasCursorRules;
    obj["isMonorepo"] = isMonorepo;
    if (projects) {
        boost::json::array a;
        for (const auto& p : *projects) a.emplace_back(p.toJson());
        obj["projects"] = std::move(a);
    }
    return obj;
}

std::string RepoAnalysis::jsonString() const { return json::toText(toJson()); }

RepoAnalysis RepoAnalysis::fromJson(const boost::json::value& value) {
    const auto& obj = json::requireObject(value, "RepoAnalysis");
    RepoAnalysis a;
    a.language = json::optionalString(obj, "language");
    a.framework = json::optionalString(obj, "framework");
    a.stack = json::optionalString(obj, "stack");
    a.projectName = json::optionalString(obj, "projectName");
    a.suggestedCommand = json::optionalString(obj, "suggestedCommand");
    if (auto s = json::optionalStringMap(obj, "scripts"))
        a.scripts = std::map<std::string, std::string>(s->begin(), s->end());
    a.hasClaudeMd = json::requireBool(obj, "hasClaudeMd");
    a.hasCursorRules = json::requireBool(obj, "hasCursorRules");
    a.isMonorepo = json::requireBool(obj, "isMonorepo");
    if (auto p = json::optionalKey(obj, "projects")) {
        if (!p->is_array()) throw DecodingError("type mismatch: projects");
        std::vector<RepoSubProject> list;
        for (const auto& item : p->as_array()) list.push_back(RepoSubProject::fromJson(item));
        a.projects = std::move(list);
    }
    return a;
}

}  // namespace bexil::workspace
