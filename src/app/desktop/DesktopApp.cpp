#include "app/desktop/DesktopApp.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fontconfig/fontconfig.h>

#include <QApplication>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/DesktopComposition.hpp"
#include "app/ProgramDaemon.hpp"
#include "app/desktop/AccountBridge.hpp"
#include "app/desktop/AgentScan.hpp"
#include "app/desktop/DaemonBridge.hpp"
#include "app/desktop/HttpFetch.hpp"
#include "app/desktop/MenuBarPanel.hpp"
#include "app/desktop/OnboardingModel.hpp"
#include "app/desktop/OnboardingWindow.hpp"
#include "app/desktop/PairingQRView.hpp"
#include "app/desktop/Relocation.hpp"
#include "app/desktop/SettingsWindow.hpp"
#include "app/desktop/Style.hpp"
#include "platform/MainBundle.hpp"
#include "platform/SystemLog.hpp"
#include "platform/ThisProcess.hpp"
#include "app/UrlHandoffListener.hpp"
#include "platform/services/PlatformServices.hpp"
#include "shared/protocol/BexilConfig.hpp"

namespace bexil::desktop {
extern const char* const kUpdatePublicKeyPem;

namespace asio = boost::asio;
namespace {

constexpr const char* kMakerSite = "https://bexil.dev";

// The bundle's information the windows read; the main bundle's unless the
// caller handed its own.
const std::optional<PropertyListDictionary>* bundleInfo = nullptr;

std::optional<std::string> bundleText(std::string_view key) {
    const auto& info = bundleInfo ? *bundleInfo : MainBundle::infoDictionary();
    if (info)
        if (auto text = info->text(key)) return std::string(*text);
    return std::nullopt;
}

// Hands the caller's information to bundleText() for one run.
struct BundleInfoScope {
    explicit BundleInfoScope(const std::optional<PropertyListDictionary>& info) {
        if (info) bundleInfo = &info;
    }
    ~BundleInfoScope() { bundleInfo = nullptr; }
    BundleInfoScope(const BundleInfoScope&) = delete;
    BundleInfoScope& operator=(const BundleInfoScope&) = delete;
};

std::string makerSite() {
    if (auto site = bundleText("BEXIL_WEBSITE_URL"); site && !site->empty()) return *site;
    return kMakerSite;
}

}  // namespace

bool hasDisplay() { return displayAvailable(); }

int runDesktop(Application& app, int argc, char** argv, DesktopOptions options) {
    // Fontconfig loads its configuration and caches once per process: here,
    // beside the toolkit's start, instead of inside the first window's layout.
    std::jthread fonts([] { FcInit(); });
    // The daemon and the services the windows share with it are built on
    // the main actor while the toolkit starts.
    auto composed =
        app.startOnMain([&app, lanPort = options.lanPort, lanAddress = options.lanAddress, echoLog = options.echoLog] {
            auto parts = DesktopComposition::make(app, lanPort, lanAddress);
            if (echoLog)
                parts.daemon->state().setLogEcho([](std::string_view line) { std::cerr << line << std::flush; });
            return parts;
        });
    // What this start was given, for a relaunch: the toolkit takes its own
    // options out of argv.
    std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    std::unique_ptr<QApplication> ownQt;
    if (!QApplication::instance()) ownQt = std::make_unique<QApplication>(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    BundleInfoScope infoScope(options.info);
    auto post = qtUiPost();
    auto& runtime = app.runtime();
    auto main = runtime.mainExecutor();
    auto parts = composed.get();
    // What the main actor made goes there too.
    auto dropParts = [&] { app.callOnMain([&] { parts = {}; }); };
    auto& shell = parts.shell;
    auto bundle = MainBundle::bundlePath();
    if (bundle && !relocateIfNeeded(*bundle, app.folders().home, bundleText("CFBundleName").value_or("Bexil"), *shell,
                                    arguments)) {
        dropParts();
        return 0;
    }

    // A plain second start brings this one's panel forward, so the program
    // stays reachable where no tray shows it. Set once the panel exists.
    auto showWindows = std::make_shared<std::function<void()>>();
    auto handoff = listenForHandedOffUrls(app, [post, showWindows] {
        post([showWindows] {
            if (*showWindows) (*showWindows)();
        });
    });
    if (handoff.alreadyRunning) {
        dropParts();
        if (auto socket = defaultHandoffSocketPath(); socket && askToShowWindows(*socket)) {
            std::cerr << "Bexil is already running for this user: its panel is brought forward" << std::endl;
            return 0;
        }
        std::cerr << "Bexil is already running for this user" << std::endl;
        return 1;
    }

    int status = 0;
    auto daemon = parts.daemon;
    // Shared with the daemon's callback, which may come after a wait that
    // gave up.
    auto stopFinished = std::make_shared<std::promise<void>>();
    auto finished = stopFinished->get_future();
    {
        auto defaultsStore = makeUserDefaults(userDefaultsPathFromEnvironment());
        auto& defaults = *defaultsStore;
        auto auth =
            app.callOnMain([&] { return std::shared_ptr<AuthManager>(std::shared_ptr<AuthManager>{}, &app.auth()); });
        AccountBridge account(main, auth, parts.profiles, post);
        DaemonBridge daemonControl(daemon, app.backend(), app.http(), post);

        UpdateChecker::Config updateConfig;
        updateConfig.feedURL = boost::urls::url(makerSite() + "/api/latest-version");
        updateConfig.bundleVersion = bundleText("CFBundleShortVersionString");
        updateConfig.install.appPath = MainBundle::bundlePath().value_or(std::filesystem::current_path());
        updateConfig.install.publicKeyPem = kUpdatePublicKeyPem;
        updateConfig.install.processId = thisProcessId();
        std::vector<std::unique_ptr<QTimer>> repeats;
        UpdateChecker updates(
            updateConfig, defaults, makeHttpFetch(app.http(), runtime.actorContext().get_executor(), post),
            [&repeats](std::chrono::seconds interval, std::function<void()> work) {
                auto timer = std::make_unique<QTimer>();
                timer->setInterval(std::chrono::milliseconds(interval));
                QObject::connect(timer.get(), &QTimer::timeout, std::move(work));
                timer->start();
                repeats.push_back(std::move(timer));
            },
            post);
        // A signal, Quit and the updater end the program at once. The windows
        // are left as they are: closing one as part of the quit would ask
        // what closing it means, and the setup window's answer is an alert.
        // Shared with a signal's delivery, which may come after the loop ended.
        auto quitting = std::make_shared<bool>(false);
        auto endProgram = [quitting] {
            *quitting = true;
            QApplication::exit(0);
        };
        updates.terminate = endProgram;

        auto& probe = *parts.permissions;
        // A scan runs on a thread of its own that may outlive the windows and
        // the application: it holds the detector and its log.
        auto scanner = [detector = parts.agentDetector, log = parts.detectorLog,
                        post](std::function<void(std::vector<AgentScanResult>)> done) {
            std::thread([detector, log, post, done = std::move(done)] {
                auto results = scanAgents(*detector, *log);
                post([done, results] { done(results); });
            }).detach();
        };

        auto now = [] { return std::chrono::system_clock::now(); };
        std::unique_ptr<OnboardingModel> onboardingModel;
        std::unique_ptr<OnboardingWindow> onboarding;
        std::unique_ptr<QWidget> pairingWindow;
        // The port the LAN server was told; a free one taken at start is not known here.
        SettingsModel settingsModel(account, daemonControl, options.lanPort ? options.lanPort : BexilConfig::lanPort());
        std::unique_ptr<SettingsWindow> settings;

        auto openOnboarding = [&] {
            if (!onboarding) {
                onboardingModel = std::make_unique<OnboardingModel>(account, daemonControl, probe, defaults, scanner);
                onboardingModel->relaunch = [&] {
                    shell->relaunchAfterExit(thisProcessId(),
                                             MainBundle::executablePath().value_or(std::filesystem::path(argv[0])),
                                             arguments);
                    QApplication::quit();
                };
                onboarding = std::make_unique<OnboardingWindow>(*onboardingModel, now);
                onboarding->siteURL = makerSite();
                onboarding->openURL = [&](const std::string& url) { shell->openURL(url); };
                onboarding->onClosed = [&](OnboardingModel::CloseOutcome outcome) {
                    if (*quitting || outcome != OnboardingModel::CloseOutcome::quitWithAlert) return;
                    QMessageBox alert(
                        QMessageBox::Critical, "Bexil can't run without these permissions",
                        "Bexil is a remote control tool. Without access to the screen, control of input, the "
                        "accessibility bus and your files, it cannot function while you're away from this "
                        "computer. Please reopen Bexil and complete setup.");
                    alert.addButton("Quit Bexil", QMessageBox::AcceptRole);
                    alert.exec();
                    QApplication::quit();
                };
            }
            onboarding->show();
            onboarding->raise();
            onboarding->activateWindow();
        };
        auto openPairing = [&] {
            if (pairingWindow) pairingWindow->close();
            auto model = std::make_unique<PairingQRModel>(daemonControl.machineId(), daemonControl.makePairingBackend(),
                                                          now, [&] {
                                                              if (auto* key = QApplication::activeWindow())
                                                                  key->close();
                                                          });
            model->followDaemon(daemonControl);
            pairingWindow = std::make_unique<PairingQRView>(std::move(model));
            pairingWindow->setWindowTitle("Pair iPhone");
            pairingWindow->setContentsMargins(24, 24, 24, 24);
            pairingWindow->setFixedWidth(280 + 48);
            Style::paintBackground(*pairingWindow);
            pairingWindow->show();
            pairingWindow->activateWindow();
        };
        auto openSettings = [&] {
            if (!settings) {
                settings = std::make_unique<SettingsWindow>(settingsModel);
                settings->siteURL = makerSite();
                settings->openURL = [&](const std::string& url) { shell->openURL(url); };
            }
            settings->show();
            settings->activateWindow();
        };
        MenuBarModel menuModel(account, daemonControl, updates,
                               WindowShell{openOnboarding, openPairing, openSettings, endProgram});
        MenuBarPanel panel(menuModel);
        std::unique_ptr<QSystemTrayIcon> tray;
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            tray = std::make_unique<QSystemTrayIcon>(panel.trayIcon());
            QObject::connect(tray.get(), &QSystemTrayIcon::activated, &panel, [&panel] {
                panel.setVisible(!panel.isVisible());
                if (panel.isVisible()) panel.activateWindow();
            });
            panel.drawTrayIconOn(*tray);
            tray->show();
        } else {
            // No tray host: the panel is an ordinary window.
            panel.show();
        }
        *showWindows = [&panel] {
            panel.showNormal();
            panel.raise();
            panel.activateWindow();
        };
        if (defaults.integer("onboardingVersion").value_or(0) < OnboardingModel::kCurrentOnboardingVersion)
            QTimer::singleShot(400, &panel, openOnboarding);

        // A signal ends the program as Quit does.
        asio::signal_set quitSignals(runtime.mainContext(), SIGINT, SIGTERM);
        quitSignals.async_wait([post, endProgram](const boost::system::error_code& error, int) {
            if (!error) post(endProgram);
        });

        status = QApplication::exec();
        *showWindows = {};

        app.callOnMain([&] { quitSignals.cancel(); });
        if (handoff.server) handoff.server->stop();
        app.callOnMain([&] { quitDaemon(*daemon, [stopFinished] { stopFinished->set_value(); }); });
    }
    // The process stays until the stop's network half has ended.
    finished.wait_for(kStopFinishWait);
    // The windows' last deliveries hold the daemon through their bridge:
    // once the main actor has handed its last ones over, they are run
    // here, and the daemon and its services go on the main actor.
    app.callOnMain([] {});
    QCoreApplication::sendPostedEvents();
    app.callOnMain([&] {
        // Whatever the daemon started and the stop left goes with it.
        daemon->endChildren();
        daemon->state().setLogEcho({});
        daemon.reset();
        parts = {};
    });
    return status;
}

}  // namespace bexil::desktop
