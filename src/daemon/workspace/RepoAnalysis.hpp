#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

namespace bexil::workspace {

// One project inside a monorepo.
struct RepoSubProject {
    std::string name;
    std::string path;
    std::optional<std::string> stack;
    std::optional<std::string> framework;
    std::optional<std::string> language;
    std::optional<std::string> suggestedCommand;

    boost::json::object toJson() const;
    // "name" and "path" are required.
    static RepoSubProject fromJson(const boost::json::value& value);
    bool operator==(const RepoSubProject&) const = default;
};

// What a project folder is: language, framework, stack, how to run it.
struct RepoAnalysis {
    std::optional<std::string> language;
    std::optional<std::string> framework;
    std::optional<std::string> stack;
    std::optional<std::string> projectName;
    std::optional<std::string> suggestedCommand;
    std::optional<std::map<std::string, std::string>> scripts;
    bool hasClaudeMd = false;
    bool hasCursorRules = false;
    bool isMonorepo = false;
    std::optional<std::vector<RepoSubProject>> projects;

    // Absent values are left out, never written as null.
    boost::json::object toJson() const;
    // Compact JSON text.
    std::string jsonString() const;
    // The three booleans are required.
    static RepoAnalysis fromJson(const boost::json::value& value);
    bool operator==(const RepoAnalysis&) const = default;
};

}  // namespace bexil::workspace
