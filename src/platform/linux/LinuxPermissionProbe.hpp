#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/PermissionProbe.hpp"

namespace bexil {

// Linux answers, each what the daemon's own work needs: screen recording
// when the X display's root window can be read; accessibility when the X
// server takes synthetic input (XTest) and the session's accessibility bus
// (AT-SPI) answers; automation when the browser can be driven. Full disk
// access has no counterpart here: files are guarded by their modes, which
// the daemon's agents share with the user, so it is not needed.
class LinuxPermissionProbe final : public PermissionProbe {
public:
    using GetEnv = std::function<std::optional<std::string>(const char*)>;

    // An empty display name takes $DISPLAY; no `getenv` reads this process's
    // environment. `browserAnswers` is asked each time automation is read.
    LinuxPermissionProbe(std::string displayName, GetEnv getenv, std::function<bool()> browserAnswers);

    bool screenRecording() override;
    bool accessibility() override;
    bool automation() override;
    bool fullDiskAccess() override;

    static constexpr std::chrono::milliseconds kBusTimeout{1000};

private:
    std::string displayName_;
    GetEnv getenv_;
    std::function<bool()> browserAnswers_;
};

// Whether Chromium's DevTools endpoint named in its "DevToolsActivePort"
// file accepts a connection on loopback within `timeoutMs`.
bool devToolsChannelAnswers(const std::filesystem::path& activePortFile, int timeoutMs = 200);

}  // namespace bexil
