#include "platform/services/PlatformServices.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "platform/linux/AtspiAccessibilityTree.hpp"
#include "platform/linux/ChromiumBrowserControl.hpp"
#include "platform/linux/FifoPrivateInput.hpp"
#include "platform/linux/FileKeychain.hpp"
#include "platform/linux/FileUserDefaults.hpp"
#include "platform/linux/FreedesktopNotifier.hpp"
#include "platform/linux/InotifyFileEventSource.hpp"
#include "platform/linux/LinuxSystemProbes.hpp"
#include "platform/linux/LogindPowerAssertions.hpp"
#include "platform/linux/LogindSleepWakeNotifier.hpp"
#include "platform/linux/LinuxPermissionProbe.hpp"
#include "platform/linux/FifoPrivateInput.hpp"
#include "platform/linux/LinuxProcessControl.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "platform/linux/ProcHostStatistics.hpp"
#include "platform/linux/ProcListeningSocketTable.hpp"
#include "platform/linux/TurboJpegEncoder.hpp"
#include "platform/linux/X264Compressor.hpp"
#include "platform/linux/XTestInputEventPoster.hpp"
#include "platform/linux/XcbConnection.hpp"
#include "platform/linux/XcbScreenServer.hpp"
#include "platform/linux/XdgDesktopOpener.hpp"
#include "platform/linux/XdgDesktopShell.hpp"
#include "platform/linux/XdgWebAuthSession.hpp"
#include "platform/SimpleSpawn.hpp"

namespace bexil {
namespace {

// The keychain folder is made on first use, not when the program is put
// together.
class LazyFileKeychain final : public Keychain {
public:
    explicit LazyFileKeychain(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::optional<Bytes> read(std::string_view service, std::string_view account) override {
        return keychain().read(service, account);
    }
    void store(std::string_view service, std::string_view account, ByteView data) override {
        keychain().store(service, account, data);
    }
    bool remove(std::string_view service, std::string_view account) override {
        return keychain().remove(service, account);
    }

private:
    Keychain& keychain() {
        std::lock_guard lock(mutex_);
        if (!keychain_) keychain_ = std::make_unique<FileKeychain>(folder_);
        return *keychain_;
    }

    std::filesystem::path folder_;
    std::mutex mutex_;
    std::unique_ptr<FileKeychain> keychain_;
};

// The bus listener starts when the daemon first observes, not when it is built.
class LazySleepWakeNotifier final : public SleepWakeNotifier {
public:
    bool isAvailable() const override { return notifier().isAvailable(); }
    std::unique_ptr<SleepWakeObservation> addObserver(SleepWakeEvent event, boost::asio::any_io_executor executor,
                                                      std::function<void()> callback) override {
        return notifier().addObserver(event, std::move(executor), std::move(callback));
    }

private:
    LogindSleepWakeNotifier& notifier() const {
        std::call_once(once_, [this] { notifier_ = std::make_unique<LogindSleepWakeNotifier>(); });
        return *notifier_;
    }

    mutable std::once_flag once_;
    mutable std::unique_ptr<LogindSleepWakeNotifier> notifier_;
};

// The machine's own probes with the LAN address the user named.
class NamedLanAddressProbes final : public SystemProbes {
public:
    explicit NamedLanAddressProbes(std::string address) : address_(std::move(address)) {}
    std::string hostName() const override { return probes_.hostName(); }
    std::optional<std::string> localIPAddress() const override { return address_; }
    std::optional<std::string> hardwareUUID() const override { return probes_.hardwareUUID(); }
    std::optional<std::string> machineModelDescription() const override { return probes_.machineModelDescription(); }

private:
    LinuxSystemProbes probes_;
    std::string address_;
};

// A session without a display has no desktop to open anything on.
class NoDesktopOpener final : public DesktopOpener {
public:
    std::optional<std::filesystem::path> applicationLocation(const std::string&) override { return std::nullopt; }
    void openApplication(const std::filesystem::path&) override {}
    void openUrl(const std::string&) override {}
};

}  // namespace

std::shared_ptr<Keychain> makeKeychain(std::filesystem::path folder) {
    return std::make_shared<LazyFileKeychain>(std::move(folder));
}

std::shared_ptr<UserDefaults> makeUserDefaults(std::filesystem::path file) {
    return std::make_shared<FileUserDefaults>(std::move(file));
}

std::shared_ptr<SystemProbes> makeSystemProbes(std::optional<std::string> lanAddress) {
    if (lanAddress) return std::make_shared<NamedLanAddressProbes>(std::move(*lanAddress));
    return std::make_shared<LinuxSystemProbes>();
}

std::shared_ptr<PowerAssertions> makePowerAssertions() { return std::make_shared<LogindPowerAssertions>(); }

std::shared_ptr<SleepWakeNotifier> makeSleepWakeNotifier() { return std::make_shared<LazySleepWakeNotifier>(); }

std::shared_ptr<ProcessLauncher> makeProcessLauncher() { return std::make_shared<PosixProcessLauncher>(); }

std::shared_ptr<ProcessControl> makeProcessControl() { return std::make_shared<LinuxProcessControl>(); }

std::shared_ptr<HostStatistics> makeHostStatistics() { return std::make_shared<ProcHostStatistics>(); }

std::shared_ptr<ListeningSocketTable> makeListeningSocketTable() {
    return std::make_shared<ProcListeningSocketTable>();
}

std::shared_ptr<PrivateInputFactory> makePrivateInputFactory() { return std::make_shared<FifoPrivateInputFactory>(); }

std::shared_ptr<FileEventSource> makeFileEventSource(Clock& clock) {
    return std::make_shared<InotifyFileEventSource>(clock);
}

std::shared_ptr<Notifier> makeNotifier() {
    return std::make_shared<FreedesktopNotifier>(FreedesktopNotifier::Options{});
}

bool displayAvailable() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    XcbConnection connection;
    return connection.isOpen();
}

std::unique_ptr<DesktopShell> makeDesktopShell() { return std::make_unique<XdgDesktopShell>(); }

namespace {

// The browsers the daemon drives, in the order it picks one to start:
// Google Chrome and Chromium speak the same DevTools channel. Each keeps
// its profile, and the port file of an open channel, below ~/.config.
struct DrivableBrowser {
    const char* executable;
    const char* configFolder;
};
constexpr DrivableBrowser kDrivableBrowsers[] = {
    {"chromium", "chromium"},
    {"chromium-browser", "chromium"},
    {"google-chrome", "google-chrome"},
    {"google-chrome-stable", "google-chrome"},
};

std::optional<std::filesystem::path> drivableBrowserExecutable() {
    for (const auto& browser : kDrivableBrowsers)
        if (auto found = findOnPath(browser.executable)) return found;
    return std::nullopt;
}

std::vector<std::filesystem::path> devToolsPortFiles(const std::filesystem::path& homeFolder) {
    std::vector<std::filesystem::path> files;
    for (const auto& browser : kDrivableBrowsers) {
        auto file = homeFolder / ".config" / browser.configFolder / "DevToolsActivePort";
        if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(std::move(file));
    }
    return files;
}

}  // namespace

std::unique_ptr<PermissionProbe> makePermissionProbe(const std::filesystem::path& homeFolder) {
    // The daemon drives a running browser through its DevTools channel, or
    // starts one with that channel on the display.
    return std::make_unique<LinuxPermissionProbe>("", nullptr, [files = devToolsPortFiles(homeFolder)] {
        return std::any_of(files.begin(), files.end(), [](const auto& file) { return devToolsChannelAnswers(file); }) ||
               (drivableBrowserExecutable() && displayAvailable());
    });
}

std::shared_ptr<ScreenServer> makeScreenServer() { return std::make_shared<XcbScreenServer>(); }

std::shared_ptr<InputEventPoster> makeInputEventPoster() { return std::make_shared<XTestInputEventPoster>(); }

std::shared_ptr<DesktopOpener> makeDesktopOpener() {
    if (!displayAvailable()) return std::make_shared<NoDesktopOpener>();
    return std::make_shared<XdgDesktopOpener>(XdgDesktopOpener::defaultApplicationFolders());
}

std::shared_ptr<VideoCompressor> makeVideoCompressor() { return std::make_shared<X264Compressor>(); }

std::shared_ptr<JpegEncoder> makeJpegEncoder() { return std::make_shared<TurboJpegEncoder>(); }

std::shared_ptr<AccessibilityTree> makeAccessibilityTree() { return std::make_shared<AtspiAccessibilityTree>(); }

std::shared_ptr<BrowserControl> makeBrowserControl(const std::filesystem::path& homeFolder,
                                                   const std::filesystem::path& profileFolder) {
    auto executable = drivableBrowserExecutable();
    if (!executable) return std::make_shared<UnavailableBrowserControl>();
    ChromiumBrowserControl::Options options;
    // The user's own browser, where it opened its DevTools; the one the
    // daemon starts talks over pipes and names no port.
    options.activePortFiles = devToolsPortFiles(homeFolder);
    options.launchCommand = [executable = *executable, profileFolder](int width, int height, int x, int y) {
        if (!displayAvailable()) return std::vector<std::string>{};
        return ChromiumBrowserControl::launchArguments(executable, profileFolder, width, height, x, y);
    };
    return std::make_shared<ChromiumBrowserControl>(std::move(options));
}

std::unique_ptr<BrowserWebAuthSession> makeWebAuthSession(boost::asio::any_io_executor executor) {
    return std::make_unique<XdgWebAuthSession>(std::move(executor));
}

}  // namespace bexil
