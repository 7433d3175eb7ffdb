#pragma once

#include "platform/DesktopShell.hpp"

namespace bexil {

// URLs through xdg-open; relaunch through a small /bin/sh step that polls
// for the old process every 0.1 s and then execs the program, the program's
// path handed over as a positional argument.
class XdgDesktopShell final : public DesktopShell {
public:
    explicit XdgDesktopShell(std::filesystem::path xdgOpen = "/usr/bin/xdg-open",
                             std::filesystem::path shell = "/bin/sh")
        : xdgOpen_(std::move(xdgOpen)), shell_(std::move(shell)) {}

    bool openURL(const std::string& url) override;
    bool relaunchAfterExit(int waitFor, const std::filesystem::path& executable,
                           const std::vector<std::string>& arguments) override;

    // The waiting script for a process id; "$1" is the program, the
    // positional arguments after it its own.
    static std::string relaunchScript(int waitFor);

private:
    std::filesystem::path xdgOpen_;
    std::filesystem::path shell_;
};

}  // namespace bexil
