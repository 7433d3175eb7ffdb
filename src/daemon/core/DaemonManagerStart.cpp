// How the daemon comes up and goes down: start and stop, each bringing its
// parts up or down in their order.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "daemon/core/DaemonManager.hpp"
#include "shared/account/ProfileService.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

// ["claude", "codex"], or [] when none.
std::string bracketedList(const std::vector<std::string>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ", ";
        text += "\"" + values[i] + "\"";
    }
    return text + "]";
}

// Keeps the daemon alive until the work is done.
asio::awaitable<void> runStopTask(std::shared_ptr<DaemonManager> daemon, asio::awaitable<void> work) {
    co_await std::move(work);
    daemon.reset();
}

}  // namespace

asio::awaitable<void> DaemonManager::start() {
    auto self = shared_from_this();
    if (isStarting_ || state_.isRunning()) co_return;
    isStarting_ = true;
    const auto stopsBefore = stopCount_;
    auto stopped = [this, stopsBefore] { return stopCount_ != stopsBefore; };

    // What the families need for this run, made before packets can arrive.
    for (auto& family : families_) co_await family->onStart();
    co_await installSudoPrompts();
    if (stopped()) {
        co_await abandonStart();
        co_return;
    }

    co_await connections_.startWebSocketServer();
    if (stopped()) {
        co_await abandonStart();
        co_return;
    }

    // The network is often not up yet for a daemon started at login: the
    // registration heals in the background and then signs the relay in.
    Presence::Registered reconnect = [this, weak = weakContext()]() -> asio::awaitable<void> {
        auto hold = weak.lock();
        if (!hold) co_return;
        log("registerMachine: registered after a failed start, reconnecting the relay");
        co_await connections_.connectRelay();
    };
    auto registering = presence_.registerMachineUntilDone(std::move(reconnect));
    co_await std::move(registering);
    if (stopped()) {
        co_await abandonStart();
        co_return;
    }

    if (auto session = co_await backend_->currentSession()) presence_.setCachedAuthToken(session->accessToken);
    if (stopped()) {
        co_await abandonStart();
        co_return;
    }

    co_await connections_.connectRelay();
    if (stopped()) {
        co_await abandonStart();
        co_return;
    }

    presence_.keepAlive();

    std::string profileText = "none";
    if (auto profiles = profileService_) {
        try {
            co_await profiles->fetchProfile();
        } catch (const std::exception&) {
            // The profile service keeps what it had; the line says what that is.
        }
        if (const auto& profile = profiles->profile()) profileText = profile->nameOrEmail();
    }
    if (stopped()) {
        co_await abandonStart();
        co_return;
    }
    log("Profile loaded: " + profileText);

    // The main actor keeps serving while detection probes.
    auto detection = agents_->detectAll();
    auto detected = co_await std::move(detection);
    if (stopped()) {
        co_await abandonStart();
        co_return;
    }
    // From here on nothing waits, so no stop can come in between.
    detectedAgents_ = std::move(detected);
    log("Detected agents: " + bracketedList(detectedAgents_));

    // To the relay only through routing: sealed once its session exists,
    // dropped before, never in the clear.
    broadcast(WSPacket(WSAction::agentsDetected, WSPacket::Payload{{"agents", connections_.agentsText()}}));

    for (auto& family : families_) family->onStarted();

    systemEvents_.start();

    state_.setRunning(true);
    isStarting_ = false;
}

asio::awaitable<void> DaemonManager::abandonStart() {
    auto self = shared_from_this();
    // The stop has already cleared the timers, observers and assertions of
    // this start, but what the start opened or wrote after the stop's own
    // task ran (the LAN server, the "online" row, the relay) would outlive
    // it: the network half of the stop runs again.
    ++stopWaiters_.running;
    co_await finishStop();
    isStarting_ = false;
    notifyStopFinished();
}

void DaemonManager::stop() {
    presence_.stop();
    systemEvents_.stop();
    for (auto& family : families_) family->onStop();
    ++stopCount_;
    // Counted from now: the task starts later.
    ++stopWaiters_.running;
    asio::co_spawn(runtime_.mainExecutor(), runStopTask(shared_from_this(), finishStop()), asio::detached);
    state_.setRunning(false);
}

asio::awaitable<void> DaemonManager::finishStop() {
    auto self = shared_from_this();
    try {
        // What the families' children serve ends while this computer is
        // still online.
        for (auto& family : families_) co_await family->onStopping();
        co_await presence_.updateMachineStatus("offline");
        co_await connections_.close();
    } catch (const std::exception& e) {
        log(std::string("Stop did not finish: ") + e.what());
    }
    --stopWaiters_.running;
    notifyStopFinished();
}

void DaemonManager::whenStopFinished(std::function<void()> done) {
    stopWaiters_.waiting.push_back(std::move(done));
    notifyStopFinished();
}

void DaemonManager::notifyStopFinished() {
    if (stopWaiters_.running > 0 || isStarting_) return;
    for (auto& done : std::exchange(stopWaiters_.waiting, {})) done();
}

}  // namespace bexil
