#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace bexil::desktop {

// Where the bundle belongs when it runs from removable media or a
// Downloads folder: ~/Applications/<name>.app; nothing when it may stay.
std::optional<std::filesystem::path> relocationTarget(const std::filesystem::path& bundle,
                                                      const std::filesystem::path& home, const std::string& name);

// Replaces whatever is at `destination` with a copy of `source`; the
// copy's error text on failure, nothing on success.
std::optional<std::string> copyBundle(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace bexil::desktop
