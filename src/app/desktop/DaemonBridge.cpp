/*
 * Mirrors the daemon's state for the UI thread and posts commands to the main actor, where the
 * daemon is used. A state change leads to a publish there, then to a delivery that updates the
 * mirror and notifies listeners. Shared holds the daemon and outlives the bridge while tasks are
 * queued.
 */
#include "app/desktop/DaemonBridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "app/desktop/ServicePairingBackend.hpp"

namespace bexil::desktop {
namespace asio = boost::asio;

struct DaemonBridge::Shared {
    std::shared_ptr<DaemonManager> daemon;
    // Borrowed, like `http`: both clients must outlive this object and the pairing backends made
    // from it.
    BackendClient& backend;
    HttpClient& http;
    UiPost post;
    // Main actor only: set by the constructor's task and read by the destructor's.
    PublishedState::ObserverToken token = 0;
    DaemonBridge* owner = nullptr;  // UI thread only

    asio::any_io_executor main() const { return daemon->runtime().mainExecutor(); }

    void publish(const std::shared_ptr<Shared>& self) {
        // All four values are read in one main actor task and delivered together, so listeners see
        // them from the same moment.
        bool running = daemon->state().isRunning();
        auto id = daemon->machineId();
        auto error = daemon->state().lastError();
        auto lan = daemon->connections().lanNotice();
        post([self, running, id, error, lan] {
            if (!self->owner) return;
            self->owner->running_ = running;
            self->owner->machineId_ = id;
            self->owner->lastError_ = error;
            self->owner->lanNotice_ = lan;
            self->owner->changes_.notify();
        });
    }
};

DaemonBridge::DaemonBridge(std::shared_ptr<DaemonManager> daemon, BackendClient& backend, HttpClient& http, UiPost post)
    : shared_(std::make_shared<Shared>(Shared{std::move(daemon), backend, http, std::move(post)})) {
    shared_->owner = this;
    // The observer holds Shared weakly, so being registered with the daemon does not keep the
    // bridge's state alive.
    std::weak_ptr<Shared> weak = shared_;
    asio::post(shared_->main(), [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Observers hear before the change: read the values once they are stored.
        self->token = self->daemon->state().addObserver([weak](DaemonProperty) {
            if (auto s = weak.lock()) asio::post(s->main(), [s] { s->publish(s); });
        });
        self->publish(self);
    });
}

DaemonBridge::~DaemonBridge() {
    // From here on queued deliveries find no owner and leave the destroyed bridge alone.
    shared_->owner = nullptr;
    asio::post(shared_->main(), [shared = shared_] { shared->daemon->state().removeObserver(shared->token); });
}

void DaemonBridge::start() {
    // The coroutine holds the daemon, not the bridge, so a start goes on after the windows are
    // gone. Its outcome comes back only through the mirrored state.
    auto daemon = shared_->daemon;
    asio::co_spawn(
        shared_->main(), [daemon]() -> asio::awaitable<void> { co_await daemon->start(); }, asio::detached);
}

void DaemonBridge::stop() {
    auto daemon = shared_->daemon;
    asio::post(shared_->main(), [daemon] { daemon->stop(); });
}

std::unique_ptr<PairingBackend> DaemonBridge::makePairingBackend() {
    // Weak, so an open pairing view does not prolong the daemon's life; if the daemon has gone,
    // there is nobody to tell of the pairing.
    std::weak_ptr<DaemonManager> daemon = shared_->daemon;
    return std::make_unique<ServicePairingBackend>(shared_->main(), shared_->backend, shared_->http,
                                                   shared_->daemon->clock(), shared_->post,
                                                   [daemon](const std::string& token, const std::string& code) {
                                                       if (auto held = daemon.lock())
                                                           held->notePairingCreated(token, code);
                                                   });
}

void DaemonBridge::forgetPhones() {
    auto daemon = shared_->daemon;
    asio::post(shared_->main(), [daemon] { daemon->forgetRelayPhones(); });
}

}  // namespace bexil::desktop
