#include "shared/protocol/ProjectWizardConfig.hpp"

#include "shared/util/UnicodeText.hpp"
#include "shared/util/Json.hpp"

namespace bexil {

boost::json::object ProjectWizardConfig::toJson() const {
    boost::json::array deps;
    for (const auto& d : dependencies) deps.emplace_back(d);
    boost::json::object obj{
        {"projectName", projectName},     {"projectDescription", projectDescription}, {"language", language},
        {"framework", framework},         {"dependencies", std::move(deps)},          {"stack", stack},
        {"suggestedPath", suggestedPath}, {"initialPrompt", initialPrompt},
    };
    json::putOptional(obj, "additionalNotes", additionalNotes);
    return obj;
}

ProjectWizardConfig ProjectWizardConfig::fromJson(const boost::json::value& value) {
    const auto& obj = json::requireObject(value, "ProjectWizardConfig");
    return {
        json::requireString(obj, "projectName"),       json::requireString(obj, "projectDescription"),
        json::requireString(obj, "language"),          json::requireString(obj, "framework"),
        json::requireStringArray(obj, "dependencies"), json::requireString(obj, "stack"),
        json::requireString(obj, "suggestedPath"),     json::requireString(obj, "initialPrompt"),
        json::optionalString(obj, "additionalNotes"),
    };
}

ProjectWizardConfig ProjectWizardConfig::fromJSONString(std::string_view text) {
    if (!isValidUtf8(text)) throw DecodingError("Invalid JSON string");
    return fromJson(json::parse(text));
}

std::string ProjectWizardConfig::toJSONString() const {
    auto text = json::toText(toJson());
    return isValidUtf8(text) ? text : "{}";
}

}  // namespace bexil
