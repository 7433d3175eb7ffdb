#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/DesktopShell.hpp"

namespace bexil::desktop {

// Where the bundle belongs when it runs from removable media or a
// Downloads folder: ~/Applications/<name>.app; nothing when it may stay.
std::optional<std::filesystem::path> relocationTarget(const std::filesystem::path& bundle,
                                                      const std::filesystem::path& home, const std::string& name);

// Replaces whatever is at `destination` with a copy of `source`; the
// copy's error text on failure, nothing on success.
std::optional<std::string> copyBundle(const std::filesystem::path& source, const std::filesystem::path& destination);

// Offers the move when the bundle runs from where it may not stay; true when
// this instance runs on. After the move the copy is started with the same
// `arguments` (the LAN port and address among them) once this one ends, and
// this instance ends too; the user may also just quit.
bool relocateIfNeeded(const std::filesystem::path& bundle, const std::filesystem::path& home, const std::string& name,
                      DesktopShell& shell, const std::vector<std::string>& arguments);

}  // namespace bexil::desktop
