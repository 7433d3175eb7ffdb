#include "app/Headless.hpp"

#include <csignal>
#include <future>
#include <iostream>
#include <memory>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/ProgramDaemon.hpp"
#include "app/UrlHandoffListener.hpp"
#include "daemon/core/WebSocketServer.hpp"
#include "platform/MainBundle.hpp"
#include "platform/services/PlatformServices.hpp"
#include "platform/UrlSchemeRegistration.hpp"
#include "shared/account/PairingService.hpp"
#include "shared/protocol/BexilConfig.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

constexpr const char* kSignInHint = "bexil sign-in --email ADDRESS";

void say(const std::string& line) { std::cout << line << std::endl; }

// Prints the LAN port and fingerprint as soon as the server listens (the
// start goes on with registration and the relay meanwhile). A server that
// cannot listen says so in the log; this gives up once the start is over
// without one, however long a busy machine takes to get there.
asio::awaitable<void> reportListening(std::weak_ptr<DaemonManager> watched, std::shared_ptr<const bool> startOver) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto daemon = watched.lock();
        if (!daemon) co_return;
        if (auto server = daemon->connections().wsServer(); server && server->port() != 0) {
            say("LAN port: " + std::to_string(server->port()));
            say("Certificate fingerprint: " + server->certificateFingerprint().value_or("none (plain TCP)"));
            co_return;
        }
        if (*startOver) co_return;
        daemon.reset();
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> showPairing(std::shared_ptr<DaemonManager> daemon, std::shared_ptr<PairingService> pairing) {
    auto machineId = daemon->machineId();
    if (!machineId) {
        std::cerr << "No pairing: the machine is not registered" << std::endl;
        co_return;
    }
    try {
        auto link = co_await pairing->createPairing(*machineId);
        // On the main actor, where this runs: the daemon learns of the
        // pairing before anyone can read it, as only a pairing it showed
        // proves a phone's first session through the relay.
        daemon->notePairingCreated(pairing->currentToken().value_or(""), pairing->currentConnectionCode().value_or(""));
        say("Pairing link: " + link);
        if (auto code = pairing->currentConnectionCode())
            say("Connection code: " + PairingService::formatConnectionCode(*code));
    } catch (const std::exception& e) {
        std::cerr << "No pairing: " << e.what() << std::endl;
    }
}

struct HeadlessRun {
    std::shared_ptr<DaemonManager> daemon;
    std::shared_ptr<PairingService> pairing;
    bool pair = false;
    // Set on the main strand once the daemon's start has returned.
    std::shared_ptr<bool> startOver = std::make_shared<bool>(false);

    static asio::awaitable<void> start(std::shared_ptr<HeadlessRun> run) {
        auto daemon = run->daemon;
        co_await daemon->start();
        *run->startOver = true;
        // The rest runs without the LAN: the user hears why, not only the log.
        if (const auto& notice = daemon->connections().lanNotice()) say(*notice);
        if (!daemon->state().isRunning()) co_return;
        if (auto id = daemon->machineId()) say("Machine: " + uuidUpper(*id));
        if (run->pair) co_await showPairing(daemon, run->pairing);
        say("Running; stop with Ctrl-C");
    }
};

}  // namespace

void registerUrlHandler() {
    try {
        auto executable = MainBundle::executablePath();
        auto folder = defaultApplicationsFolder();
        if (!executable || !folder) return;
        if (auto plain = executable->parent_path() / kProgramName; std::filesystem::exists(plain)) executable = plain;
        installUrlSchemeHandler(*folder, *executable, kCallbackUrlScheme, defaultMimeAppsList());
    } catch (const std::exception&) {
        // Without a handler only the browser's own page remains.
    }
}

int runHeadless(Application& app, const HeadlessOptions& options) {
    auto& backend = app.backend();
    std::optional<BackendSession> saved;
    try {
        saved = backend.savedSession();
    } catch (const BackendError& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    if (!saved) {
        std::cerr << "Not signed in. Sign in first: " << kSignInHint << std::endl;
        return 1;
    }
    auto& runtime = app.runtime();
    auto main = runtime.mainExecutor();

    try {
        app.runOnMain(backend.session());
    } catch (const BackendError& e) {
        if (e.kind() == BackendError::Kind::sessionExpired || e.kind() == BackendError::Kind::sessionMissing) {
            std::cerr << "The saved session has ended (" << e.what() << "). Sign in again: " << kSignInHint
                      << std::endl;
            return 1;
        }
        std::cerr << "Starting without the backend for now: " << e.what() << std::endl;
    }

    // One instance per user: the hand-off socket says who runs.
    auto handoff = listenForHandedOffUrls(app);
    if (handoff.alreadyRunning) {
        std::cerr << "Bexil is already running for this user" << std::endl;
        return 1;
    }
    // Off the way to the LAN port: nothing the start does waits for it.
    asio::post(runtime.blockingExecutor(), [] { registerUrlHandler(); });

    auto run = std::make_shared<HeadlessRun>();
    run->pair = options.pair;
    app.callOnMain([&] {
        run->daemon = makeProgramDaemon(app, options.lanPort, options.lanAddress);
        run->daemon->state().setLogEcho([](std::string_view line) { std::cerr << line << std::flush; });
        run->pairing = std::make_shared<PairingService>(main, backend, app.http(), app.clock());
    });

    // Shared with the daemon's callback, which may come after a wait that
    // gave up.
    auto stopFinished = std::make_shared<std::promise<void>>();
    auto finished = stopFinished->get_future();
    std::promise<int> stopped;
    asio::signal_set signals(runtime.mainContext(), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& error, int signal) {
        if (error) return;
        std::cerr << "Stopping on " << (signal == SIGINT ? "SIGINT" : "SIGTERM") << std::endl;
        quitDaemon(*run->daemon, [stopFinished] { stopFinished->set_value(); });
        stopped.set_value(signal);
    });
    asio::co_spawn(main, reportListening(run->daemon, run->startOver), asio::detached);
    asio::co_spawn(main, HeadlessRun::start(run), asio::detached);

    stopped.get_future().wait();
    // The process stays until the stop's network half has ended.
    finished.wait_for(kStopFinishWait);
    if (handoff.server) handoff.server->stop();
    app.callOnMain([&] {
        // Whatever the daemon started and the stop left goes with it.
        run->daemon->endChildren();
        run->daemon->state().setLogEcho({});
        run->daemon.reset();
        run->pairing.reset();
    });
    app.shutDown();
    return 0;
}

}  // namespace bexil
