#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "shared/util/DateFormats.hpp"
#include "shared/util/Json.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil {

// A row of the backend table `workspaces`: a project folder on one of the
// user's Macs, with its stack, run state and free-form configuration.
struct Workspace {
    enum class WorkspaceStack : std::uint8_t { web, mobile, backend, fullstack };
    enum class WorkspaceStatus : std::uint8_t { idle, starting, running, error };
    enum class WorkspaceType : std::uint8_t { standard, openClaw };
    // Has no JSON form: it is only ever derived from the configuration.
    enum class BuildRunner : std::uint8_t { xcode, expo, flutter };

    using Config = json::StringMap;

    Uuid id;
    Uuid userId;
    Uuid machineId;
    std::string name;
    std::optional<std::string> repoUrl;
    std::string localPath;
    WorkspaceStack stack = WorkspaceStack::web;
    WorkspaceStatus status = WorkspaceStatus::idle;
    WorkspaceType workspaceType = WorkspaceType::standard;
    std::optional<std::string> currentBranch;
    std::optional<std::string> devServerCommand;
    std::optional<std::string> streamUrl;
    std::optional<std::string> aiContext;
    std::optional<Config> config;
    Timestamp createdAt;
    Timestamp updatedAt;

    bool isOpenClaw() const noexcept { return workspaceType == WorkspaceType::openClaw; }
    // Absent when the configuration is absent, empty or lacks the key.
    std::optional<std::string> configValue(std::string_view key) const;
    std::optional<std::string> configLanguage() const { return configValue("language"); }
    std::optional<std::string> configFramework() const { return configValue("framework"); }
    // "subPath" without surrounding white space and slashes; absent when
    // blank. May be the empty text ("/"), which counts as present.
    std::optional<std::string> subPath() const;
    bool hasSubPath() const;
    // The folder the project lives in: localPath, or localPath/subPath.
    std::string effectivePath() const;
    std::optional<BuildRunner> buildRunner() const;
    bool hasBuildRunner() const { return buildRunner().has_value(); }
    bool usesXcode() const { return buildRunner() == BuildRunner::xcode; }

    // Optional keys only when present, never null; UUIDs upper-case, dates
    // in the backend form.
    boost::json::object toJson() const;
    // DecodingError for a missing required key, a wrong type, an unknown
    // stack or status, or a config value that is not text. An unknown or
    // missing workspace type reads as standard.
    static Workspace fromJson(const boost::json::value& value);
};

std::string_view rawValue(Workspace::WorkspaceStack value) noexcept;
std::string_view rawValue(Workspace::WorkspaceStatus value) noexcept;
std::string_view rawValue(Workspace::WorkspaceType value) noexcept;
std::string_view rawValue(Workspace::BuildRunner value) noexcept;
std::optional<Workspace::WorkspaceStack> workspaceStackFromRawValue(std::string_view text) noexcept;
std::optional<Workspace::WorkspaceStatus> workspaceStatusFromRawValue(std::string_view text) noexcept;
std::optional<Workspace::WorkspaceType> workspaceTypeFromRawValue(std::string_view text) noexcept;
std::optional<Workspace::BuildRunner> buildRunnerFromRawValue(std::string_view text) noexcept;

}  // namespace bexil
