#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/DesktopOpener.hpp"

namespace bexil {

// Applications are .desktop entries under the XDG data folders; a bundle
// identifier stands for the entries that play its part on Linux (Chrome:
// Google Chrome or Chromium; Safari: Firefox; Terminal: the common terminal
// emulators). An entry is started from its Exec line as an argv vector,
// without a shell; URLs go to xdg-open.
class XdgDesktopOpener final : public DesktopOpener {
public:
    // `spawn` starts an argv vector and does not wait for it; by default a
    // detached child with its standard streams on /dev/null.
    using Spawn = std::function<void(std::vector<std::string> argv)>;

    XdgDesktopOpener(std::vector<std::filesystem::path> applicationFolders, Spawn spawn = {});
    // $XDG_DATA_HOME and $XDG_DATA_DIRS (or their defaults), each with
    // "applications" appended.
    static std::vector<std::filesystem::path> defaultApplicationFolders();

    std::optional<std::filesystem::path> applicationLocation(const std::string& bundleIdentifier) override;
    void openApplication(const std::filesystem::path& location) override;
    void openUrl(const std::string& url) override;

    // The argv of a desktop entry's Exec value: field codes dropped, double
    // quotes and their escapes undone. Empty when the value is malformed.
    static std::vector<std::string> execArguments(const std::string& exec);
    static const std::vector<std::string>& desktopEntriesFor(const std::string& bundleIdentifier);

private:
    std::vector<std::filesystem::path> folders_;
    Spawn spawn_;
};

}  // namespace bexil
