#pragma once
// The user's data folder by the XDG base-directory rules.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace bexil {

using EnvironmentLookup = std::function<std::optional<std::string>(const char*)>;

// The variable `name` as a path when it is set, non-empty and absolute.
// Without `getenv` the process environment is read.
std::optional<std::filesystem::path> absolutePathVariable(const char* name, const EnvironmentLookup& getenv = {});

// "$XDG_DATA_HOME", else "$HOME/.local/share"; relative or empty values
// count as unset. Without `getenv` the process environment is read.
std::optional<std::filesystem::path> xdgDataHome(const EnvironmentLookup& getenv = {});

// "$XDG_CONFIG_HOME", else "$HOME/.config", by the same rules.
std::optional<std::filesystem::path> xdgConfigHome(const EnvironmentLookup& getenv = {});

}  // namespace bexil
