/*
 * Lets widgets ask about the account without waiting: the getters return the last copy delivered
 * to the UI thread. A request returns before its work is done, and its effect shows later through
 * `changes()` or the callback.
 */
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "app/desktop/DesktopServices.hpp"
#include "app/desktop/UiThread.hpp"
#include "shared/account/AuthManager.hpp"
#include "shared/account/ProfileService.hpp"

namespace bexil::desktop {

// The application's sign-in manager seen from the UI thread: its state is
// mirrored here after every change, its operations run on the main actor.
class AccountBridge final : public AccountControl {
public:
    AccountBridge(boost::asio::any_io_executor main, std::shared_ptr<AuthManager> auth,
                  std::shared_ptr<ProfileService> profile, UiPost post);
    // Destroy on the UI thread; operations already started go on, but their callbacks are no
    // longer run.
    ~AccountBridge() override;

    bool isAuthenticated() const override { return state_.authenticated; }
    bool isLoading() const override { return state_.loading; }
    std::optional<std::string> email() const override { return state_.email; }
    std::optional<std::string> errorMessage() const override { return state_.error; }
    void signIn(std::string email, std::string password) override;
    void signUp(std::string email, std::string password) override;
    void signInWithApple() override;
    void signInWithGitHub() override;
    void signOut(std::function<void()> done) override;
    void deleteAccount(std::function<void(std::optional<std::string>)> done) override;
    ChangePublisher& changes() override { return changes_; }

    struct State {
        bool authenticated = false;
        // True until the first state arrives, so a new bridge reports loading rather than signed
        // out.
        bool loading = true;
        std::optional<std::string> email;
        std::optional<std::string> error;
    };

private:
    struct Shared;
    void run(std::function<boost::asio::awaitable<void>(AuthManager&)> work, std::function<void()> done = {});

    // Shared with queued tasks, so it can outlive the bridge.
    std::shared_ptr<Shared> shared_;
    // Replaced as a whole on the UI thread, so the fields always belong to one reading.
    State state_;
    ChangePublisher changes_;
};

}  // namespace bexil::desktop
