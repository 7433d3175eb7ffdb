#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace bexil {

// The answers of the new-project wizard, as the phone sends them in
// "wizard:execute". Keys are the field names in camel case.
struct ProjectWizardConfig {
    std::string projectName;
    std::string projectDescription;
    std::string language;
    std::string framework;
    std::vector<std::string> dependencies;
    std::string stack;
    std::string suggestedPath;
    std::string initialPrompt;
    std::optional<std::string> additionalNotes;

    // The first eight keys are required; DecodingError otherwise, with the
    // reader's message. Text that is not UTF-8 fails with "Invalid JSON string".
    static ProjectWizardConfig fromJSONString(std::string_view text);
    // Compact JSON; "additionalNotes" is left out when absent. "{}" when the
    // result would not be UTF-8.
    std::string toJSONString() const;

    boost::json::object toJson() const;
    static ProjectWizardConfig fromJson(const boost::json::value& value);

    bool operator==(const ProjectWizardConfig&) const = default;
};

}  // namespace bexil
