/*
 * Carries account requests from the UI thread to the main actor and copies of the resulting state
 * back. Both directions go through Shared, which queued tasks keep alive after the bridge itself
 * is gone. Each change posts a publish on the main actor, which posts the copied state to the UI
 * thread, where it is stored before listeners are notified.
 */
#include "app/desktop/AccountBridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace bexil::desktop {
namespace asio = boost::asio;

// What the main actor and the UI thread share; the main actor owns the
// subscription, the UI thread owns the mirrored state.
struct AccountBridge::Shared {
    asio::any_io_executor main;
    std::shared_ptr<AuthManager> auth;
    std::shared_ptr<ProfileService> profile;
    UiPost post;
    ChangePublisher::Subscription subscription;
    AccountBridge* owner = nullptr;  // UI thread only

    // Main actor: reads the manager's state and hands it to the UI thread.
    void publish(const std::shared_ptr<Shared>& self) {
        // The email is empty both when nobody is signed in and when the user has none.
        State state{auth->isAuthenticated(), auth->isLoading(),
                    auth->currentUser() ? auth->currentUser()->email : std::nullopt, auth->errorMessage()};
        // `self` is this same object, passed in so the posted task can own it; the task carries a
        // copy and never reads the manager from the UI thread.
        post([self, state] {
            if (!self->owner) return;
            self->owner->state_ = state;
            self->owner->changes_.notify();
        });
    }
};

AccountBridge::AccountBridge(asio::any_io_executor main, std::shared_ptr<AuthManager> auth,
                             std::shared_ptr<ProfileService> profile, UiPost post)
    : shared_(std::make_shared<Shared>()) {
    shared_->main = main;
    shared_->auth = std::move(auth);
    shared_->profile = std::move(profile);
    shared_->post = std::move(post);
    shared_->owner = this;
    // Weak, because Shared owns the subscription: a strong capture in its callback would be a
    // cycle that keeps both alive.
    std::weak_ptr<Shared> weak = shared_;
    asio::post(main, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // The notice comes before the change: read the state once it is stored.
        self->subscription = self->auth->objectWillChange().subscribe([weak] {
            if (auto s = weak.lock()) asio::post(s->main, [s] { s->publish(s); });
        });
        self->publish(self);
    });
}

AccountBridge::~AccountBridge() {
    // Cleared on the UI thread, where deliveries check it, so no lock is needed and those still
    // queued do nothing. The subscription is dropped on the main actor, which owns it.
    shared_->owner = nullptr;
    asio::post(shared_->main, [shared = shared_] { shared->subscription.reset(); });
}

// Starts `work` on the main actor and returns at once. `done` runs on the UI thread after success
// and failure alike, without the exception, and is skipped once the bridge is gone.
void AccountBridge::run(std::function<asio::awaitable<void>(AuthManager&)> work, std::function<void()> done) {
    auto shared = shared_;
    asio::co_spawn(
        shared->main,
        [shared, work = std::move(work)]() -> asio::awaitable<void> {
            // `work` stays in the spawned lambda until the coroutine ends, and with it the strings
            // the operation was given.
            auto operation = work(*shared->auth);
            co_await std::move(operation);
        },
        [shared, done = std::move(done)](std::exception_ptr) {
            if (done)
                shared->post([shared, done] {
                    if (shared->owner) done();
                });
        });
}

void AccountBridge::signIn(std::string email, std::string password) {
    run([email = std::move(email), password = std::move(password)](AuthManager& auth) {
        return auth.signIn(email, password);
    });
}

void AccountBridge::signUp(std::string email, std::string password) {
    run([email = std::move(email), password = std::move(password)](AuthManager& auth) {
        return auth.signUp(email, password);
    });
}

void AccountBridge::signInWithApple() {
    run([](AuthManager& auth) { return auth.signInWithAppleOAuth(); });
}

void AccountBridge::signInWithGitHub() {
    run([](AuthManager& auth) { return auth.signInWithGitHub(); });
}

void AccountBridge::signOut(std::function<void()> done) {
    run([](AuthManager& auth) { return auth.signOut(); }, std::move(done));
}

// Does not use run(), which drops the exception: here `done` needs the outcome. It gets no value
// on success, and after an exception whose what() is "offline" it gets "offline".
void AccountBridge::deleteAccount(std::function<void(std::optional<std::string>)> done) {
    auto shared = shared_;
    asio::co_spawn(
        shared->main, [shared]() -> asio::awaitable<void> { co_await shared->profile->deleteAccount(); },
        [shared, done = std::move(done)](std::exception_ptr error) {
            std::optional<std::string> message;
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    message = e.what();
                }
            }
            shared->post([shared, done, message] {
                if (shared->owner) done(message);
            });
        });
}

}  // namespace bexil::desktop
