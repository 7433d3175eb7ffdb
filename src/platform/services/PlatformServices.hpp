#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "platform/AccessibilityTree.hpp"
#include "platform/BrowserControl.hpp"
#include "platform/Clock.hpp"
#include "platform/DesktopOpener.hpp"
#include "platform/DesktopShell.hpp"
#include "platform/FileEventSource.hpp"
#include "platform/HostStatistics.hpp"
#include "platform/InputEventPoster.hpp"
#include "platform/JpegEncoder.hpp"
#include "platform/ListeningSocketTable.hpp"
#include "platform/Keychain.hpp"
#include "platform/Notifier.hpp"
#include "platform/PermissionProbe.hpp"
#include "platform/PortReclaimer.hpp"
#include "platform/PowerAssertions.hpp"
#include "platform/PrivateInput.hpp"
#include "platform/ProcessControl.hpp"
#include "platform/ProcessLauncher.hpp"
#include "platform/ScreenServer.hpp"
#include "platform/SleepWakeNotifier.hpp"
#include "platform/SystemProbes.hpp"
#include "platform/VideoCompressor.hpp"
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
// Signals by PID and process group, never to PID 1 or lower, this process or its group.
std::shared_ptr<ProcessControl> makeProcessControl();
// The machine's CPU ticks, memory and disk space.
std::shared_ptr<HostStatistics> makeHostStatistics();
std::shared_ptr<ListeningSocketTable> makeListeningSocketTable();
// One-shot input channels for one shell command each (a password for sudo).
std::shared_ptr<PrivateInputFactory> makePrivateInputFactory();
// Per-file change events below a folder; batches wait on `clock`.
std::shared_ptr<FileEventSource> makeFileEventSource(Clock& clock);
// Local notifications on the user's desktop (a log line where there is none).
std::shared_ptr<Notifier> makeNotifier();
// Whether the X display of $DISPLAY can be opened.
bool displayAvailable();
// Opens URLs and relaunches the program through the desktop.
std::unique_ptr<DesktopShell> makeDesktopShell();
// The privacy permissions as this machine grants them for the user at
// `homeFolder`; automation is the DevTools channel of that user's Google
// Chrome or Chromium, or one of them on PATH that the daemon can start on
// the display.
std::unique_ptr<PermissionProbe> makePermissionProbe(const std::filesystem::path& homeFolder);
// The screen stream's desktop: the X display of $DISPLAY for capture, input
// and opening applications (without one, nothing is captured, typed or
// opened), H.264 and JPEG encoding, and the accessibility bus for system
// dialogs.
std::shared_ptr<ScreenServer> makeScreenServer();
std::shared_ptr<InputEventPoster> makeInputEventPoster();
std::shared_ptr<DesktopOpener> makeDesktopOpener();
std::shared_ptr<VideoCompressor> makeVideoCompressor();
std::shared_ptr<JpegEncoder> makeJpegEncoder();
std::shared_ptr<AccessibilityTree> makeAccessibilityTree();
// The browser the stream drives: Google Chrome or Chromium through its
// DevTools channel on loopback, the user's own (started with a debugging
// port) or one on `profileFolder` that a new window starts when none
// answers. Without either installed, a browser that cannot be driven.
std::shared_ptr<BrowserControl> makeBrowserControl(const std::filesystem::path& homeFolder,
                                                   const std::filesystem::path& profileFolder);
// Web sign-in in the user's default browser; its callbacks run on `executor`.
std::unique_ptr<BrowserWebAuthSession> makeWebAuthSession(boost::asio::any_io_executor executor);

}  // namespace bexil
