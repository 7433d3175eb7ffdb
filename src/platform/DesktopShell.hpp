#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace bexil {

// What the windowed program asks of the desktop session.
class DesktopShell {
public:
    virtual ~DesktopShell() = default;

    // Opens the address in the user's default browser; false when nothing could be started.
    virtual bool openURL(const std::string& url) = 0;
    // Starts `executable` with `arguments` as a new instance once the
    // process `waitFor` has ended. Neither the path nor an argument ever
    // becomes part of a shell command's text.
    virtual bool relaunchAfterExit(int waitFor, const std::filesystem::path& executable,
                                   const std::vector<std::string>& arguments) = 0;
};

}  // namespace bexil
