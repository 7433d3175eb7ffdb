#include "app/desktop/DesktopApp.hpp"

#include <csignal>
#include <cstdlib>
#include <thread>
#include <iostream>

#include <fontconfig/fontconfig.h>

#include <QApplication>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/PermissionReading.hpp"
#include "app/desktop/AccountBridge.hpp"
#include "app/desktop/AgentScan.hpp"
#include "app/desktop/DaemonBridge.hpp"
#include "app/desktop/HttpFetch.hpp"
#include "app/desktop/MenuBarPanel.hpp"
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

// Offers the move to ~/Applications; false when this instance must end.
bool relocateIfNeeded(const std::filesystem::path& home, DesktopShell& shell) {
    auto bundle = MainBundle::bundlePath();
    if (!bundle) return true;
    auto name = bundleText("CFBundleName").value_or("Bexil");
    auto target = relocationTarget(*bundle, home, name);
    if (!target) return true;
    QMessageBox ask(QMessageBox::Information, "Move to Applications?",
                    QString::fromStdString(name + " needs to be in your Applications folder to work properly. Move it "
                                                  "now and relaunch?"));
    auto* move = ask.addButton("Move & Launch", QMessageBox::AcceptRole);
    ask.addButton("Quit", QMessageBox::RejectRole);
    ask.setDefaultButton(move);
    ask.exec();
    if (ask.clickedButton() != move) return false;
    if (auto error = copyBundle(*bundle, *target)) {
        QMessageBox::critical(nullptr, "Could not move to Applications", QString::fromStdString(*error));
        return false;
    }
    shell.relaunchAfterExit(thisProcessId(), *target / "bexil");
    return false;
}

}  // namespace

bool hasDisplay() { return displayAvailable(); }

int runDesktop(Application& app, int argc, char** argv, DesktopOptions options) {
    // Fontconfig loads its configuration and caches once per process: here,
    // beside the toolkit's start, instead of inside the first window's layout.
    std::jthread fonts([] { FcInit(); });
    // The daemon object is built on the main actor while the toolkit starts.
    // The task holds its own copies, so a return that never waits for it
    // leaves it nothing dangling.
    auto daemonMade = app.startOnMain([makeDaemon = options.makeDaemon, echoLog = options.echoLog] {
        auto made = makeDaemon();
        if (echoLog) made->setLogEcho([](std::string_view line) { std::cerr << line << std::flush; });
        return made;
    });
    // An instance that ends before its windows drops the daemon object on
    // the main actor, where it was made.
    auto dropDaemon = [&] {
        try {
            auto unused = daemonMade.get();
            app.callOnMain([&] { unused.reset(); });
        } catch (const std::exception&) {}
    };
    std::unique_ptr<QApplication> ownQt;
    if (!QApplication::instance()) ownQt = std::make_unique<QApplication>(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    BundleInfoScope infoScope(options.info);
    auto post = qtUiPost();
    auto& runtime = app.runtime();
    auto main = runtime.mainExecutor();
    auto shell = makeDesktopShell();
    if (!relocateIfNeeded(app.folders().home, *shell)) {
        dropDaemon();
        return 0;
    }

    auto handoff = listenForHandedOffUrls(app);
    if (handoff.alreadyRunning) {
        std::cerr << "Bexil is already running for this user" << std::endl;
        dropDaemon();
        return 1;
    }

    int status = 0;
    std::shared_ptr<DaemonManager> daemon;
    {
        auto defaultsStore = makeUserDefaults(userDefaultsPathFromEnvironment());
        auto& defaults = *defaultsStore;
        daemon = daemonMade.get();
        auto profile = app.callOnMain(
            [&] { return std::make_shared<ProfileService>(main, app.backend(), app.http(), app.clock()); });
        auto auth =
            app.callOnMain([&] { return std::shared_ptr<AuthManager>(std::shared_ptr<AuthManager>{}, &app.auth()); });
        AccountBridge account(main, auth, profile, post);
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
        updates.terminate = [] { QApplication::quit(); };

        auto probeHandle = userPermissionProbe(app.folders().home);
        auto& probe = *probeHandle;
        // A scan runs on a thread of its own that may outlive the windows and
        // the application: it shares the detector, its launcher, clock and log.
        struct AgentScanning {
            std::shared_ptr<ProcessLauncher> launcher;
            std::shared_ptr<SystemLog> log;
            SystemClock clock;
            std::unique_ptr<agents::AgentDetector> detector;
        };
        auto scanning = std::make_shared<AgentScanning>();
        scanning->launcher = makeProcessLauncher();
        scanning->log = makeSystemLog("AgentDetector");
        scanning->detector = std::make_unique<agents::AgentDetector>(HostEnvironment::current(), *scanning->launcher,
                                                                     scanning->clock, *scanning->log);
        auto scanner = [scanning, post](std::function<void(std::vector<AgentScanResult>)> done) {
            std::thread([scanning, post, done = std::move(done)] {
                auto results = scanAgents(*scanning->detector, *scanning->log);
                post([done, results] { done(results); });
            }).detach();
        };

        auto now = [] { return std::chrono::system_clock::now(); };
        std::unique_ptr<OnboardingModel> onboardingModel;
        std::unique_ptr<OnboardingWindow> onboarding;
        std::unique_ptr<QWidget> pairingWindow;
        SettingsModel settingsModel(account, daemonControl, BexilConfig::lanPort());
        std::unique_ptr<SettingsWindow> settings;

        auto openOnboarding = [&] {
            if (!onboarding) {
                onboardingModel = std::make_unique<OnboardingModel>(account, daemonControl, probe, defaults, scanner);
                onboardingModel->relaunch = [&] {
                    shell->relaunchAfterExit(thisProcessId(),
                                             MainBundle::executablePath().value_or(std::filesystem::path(argv[0])));
                    QApplication::quit();
                };
                onboarding = std::make_unique<OnboardingWindow>(*onboardingModel, now);
                onboarding->siteURL = makerSite();
                onboarding->openURL = [&](const std::string& url) { shell->openURL(url); };
                onboarding->onClosed = [&](OnboardingModel::CloseOutcome outcome) {
                    if (outcome != OnboardingModel::CloseOutcome::quitWithAlert) return;
                    QMessageBox alert(
                        QMessageBox::Critical, "Bexil can't run without these permissions",
                        "Bexil is a remote control tool. Without Screen Recording, Accessibility, "
                        "Automation, and Full Disk Access, it cannot function while you're away from this "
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
                               WindowShell{openOnboarding, openPairing, openSettings, [] { QApplication::quit(); }});
        MenuBarPanel panel(menuModel);
        std::unique_ptr<QSystemTrayIcon> tray;
        ChangePublisher::Subscription iconSubscription;
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            tray = std::make_unique<QSystemTrayIcon>(panel.trayIcon());
            QObject::connect(tray.get(), &QSystemTrayIcon::activated, &panel, [&panel] {
                panel.setVisible(!panel.isVisible());
                if (panel.isVisible()) panel.activateWindow();
            });
            iconSubscription = menuModel.changes().subscribe([&] { tray->setIcon(panel.trayIcon()); });
            tray->show();
        } else {
            // No tray host: the panel is an ordinary window.
            panel.show();
        }
        if (defaults.integer("onboardingVersion").value_or(0) <= 5) QTimer::singleShot(400, &panel, openOnboarding);

        // A signal ends the windows as Quit does.
        asio::signal_set quitSignals(runtime.mainContext(), SIGINT, SIGTERM);
        quitSignals.async_wait([post](const boost::system::error_code& error, int) {
            if (!error) post([] { QApplication::quit(); });
        });

        status = QApplication::exec();

        app.callOnMain([&] { quitSignals.cancel(); });
        if (handoff.server) handoff.server->stop();
        app.callOnMain([&] {
            daemon->stop();
            daemon->markOfflineOnQuit();
        });
    }
    // The stop's task (relay goodbye, LAN server down) and the windows'
    // last deliveries hold the daemon until they end; they get a moment,
    // then the daemon goes on the main actor.
    for (int waited = 0; waited < 100; ++waited) {
        QCoreApplication::sendPostedEvents();
        if (app.callOnMain([&] { return daemon.use_count() == 1; })) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    app.callOnMain([&] {
        daemon->setLogEcho({});
        daemon.reset();
    });
    return status;
}

}  // namespace bexil::desktop
