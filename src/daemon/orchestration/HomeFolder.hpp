#pragma once

#include <string>
#include <string_view>

namespace bexil::orchestration {

// The user's real home folder from what the platform reports: a sandbox
// container's home maps back to the user's own.
namespace homeFolder {

inline constexpr std::string_view kContainerSuffix = "/Library/Containers/com.bexil.macos/Data";

// Every occurrence of the container part removed.
std::string withoutContainer(std::string home);

// Cut at the first occurrence of the container part.
std::string cutAtContainer(std::string home);

// "~" and "~/…" at the start of `path` expanded with `home`.
std::string expandTilde(const std::string& path, const std::string& home);

}  // namespace homeFolder
}  // namespace bexil::orchestration
