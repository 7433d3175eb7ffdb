#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "platform/DesktopShell.hpp"
#include "platform/Keychain.hpp"
#include "platform/Notifier.hpp"
#include "platform/PermissionProbe.hpp"
#include "platform/PortReclaimer.hpp"
#include "platform/PowerAssertions.hpp"
#include "platform/ProcessLauncher.hpp"
#include "platform/SleepWakeNotifier.hpp"
#include "platform/SystemProbes.hpp"
#include "platform/WebAuthSession.hpp"
#include "shared/util/UserDefaults.hpp"

namespace bexil {

// One factory per platform service, defined by the platform's own layer.
// Only the program's composition root calls them; everything above the
// platform receives the services it works with.

// The keychain in `folder` (made on first use, 0700; one 0600 file per item).
std::shared_ptr<Keychain> makeKeychain(std::filesystem::path folder);
// Where the user's settings live, from this process's environment.
std::filesystem::path userDefaultsPathFromEnvironment();
// The user's settings in the JSON file `file`.
std::shared_ptr<UserDefaults> makeUserDefaults(std::filesystem::path file);
// What the machine says about itself; `lanAddress` overrides the address
// phones reach it at.
std::shared_ptr<SystemProbes> makeSystemProbes(std::optional<std::string> lanAddress = std::nullopt);
std::shared_ptr<PowerAssertions> makePowerAssertions();
// Listens for sleep and wake from the first observer on.
std::shared_ptr<SleepWakeNotifier> makeSleepWakeNotifier();
// Frees a port held by an earlier instance of this program, and only that.
std::shared_ptr<PortReclaimer> makePortReclaimer();
std::shared_ptr<ProcessLauncher> makeProcessLauncher();
// Local notifications on the user's desktop (a log line where there is none).
std::shared_ptr<Notifier> makeNotifier();
// Whether the X display of $DISPLAY can be opened.
bool displayAvailable();
// Opens URLs and relaunches the program through the desktop.
std::unique_ptr<DesktopShell> makeDesktopShell();
// The privacy permissions as this machine grants them; automation is the
// browser's DevTools channel whose active-port file is `devToolsPortFile`.
std::unique_ptr<PermissionProbe> makePermissionProbe(ProtectedPaths protectedPaths,
                                                     std::filesystem::path devToolsPortFile);
// Web sign-in in the user's default browser; its callbacks run on `executor`.
std::unique_ptr<BrowserWebAuthSession> makeWebAuthSession(boost::asio::any_io_executor executor);

}  // namespace bexil
