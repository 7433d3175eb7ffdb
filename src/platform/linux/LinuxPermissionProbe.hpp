#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/PermissionProbe.hpp"

namespace bexil {

// Linux answers: screen recording when the X display's root window can be
// read, accessibility when the X server has the XTest extension, automation
// when the browser's control channel answers, full disk access by reading
// the protected paths.
class LinuxPermissionProbe final : public PermissionProbe {
public:
    // An empty display name takes $DISPLAY. `browserAnswers` is asked each
    // time automation is read.
    LinuxPermissionProbe(std::string displayName, ProtectedPaths protectedPaths, std::function<bool()> browserAnswers);

    bool screenRecording() override;
    bool accessibility() override;
    bool automation() override;
    bool fullDiskAccess() override;

private:
    std::string displayName_;
    ProtectedPaths protectedPaths_;
    std::function<bool()> browserAnswers_;
};

// Whether Chromium's DevTools endpoint named in its "DevToolsActivePort"
// file accepts a connection on loopback within `timeoutMs`.
bool devToolsChannelAnswers(const std::filesystem::path& activePortFile, int timeoutMs = 200);

}  // namespace bexil
