#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/AppleSignIn.hpp"
#include "platform/WebAuthSession.hpp"
#include "shared/account/BackendClient.hpp"
#include "shared/util/ChangePublisher.hpp"

namespace bexil {

// The application's sign-in state and every way of signing in and out. It
// belongs to the main executor: operations run there whoever awaits them,
// and the published state changes only there, each change announced to
// objectWillChange() observers before it is stored. No operation throws:
// outcomes show in the published state alone.
class AuthManager : public std::enable_shared_from_this<AuthManager> {
public:
    // Starts checkSession() on `mainExecutor` at once.
    static std::shared_ptr<AuthManager> create(boost::asio::any_io_executor mainExecutor, BackendClient& backend,
                                               WebAuthSession& webAuth);

    // Published state; read on the main executor.
    bool isAuthenticated() const noexcept { return isAuthenticated_; }
    bool isLoading() const noexcept { return isLoading_; }
    const std::optional<BackendUser>& currentUser() const noexcept { return currentUser_; }
    const std::optional<std::string>& errorMessage() const noexcept { return errorMessage_; }
    ChangePublisher& objectWillChange() noexcept { return objectWillChange_; }

    bool isHandlingOAuth() const noexcept { return isHandlingOAuth_; }
    const std::optional<std::string>& currentNonce() const noexcept { return currentNonce_; }

    boost::asio::awaitable<void> checkSession();
    boost::asio::awaitable<void> signIn(std::string email, std::string password);
    boost::asio::awaitable<void> signUp(std::string email, std::string password);
    boost::asio::awaitable<void> signOut();
    // A fresh 32-character nonce, kept until the next one (main executor).
    std::string prepareNonce();
    boost::asio::awaitable<void> handleAppleSignIn(AppleSignInOutcome outcome);
    boost::asio::awaitable<void> signInWithAppleOAuth();
    boost::asio::awaitable<void> signInWithGitHub();
    // Finishes a sign-in from a "com.bexil.macos://login-callback" URL.
    boost::asio::awaitable<void> handleOpenURL(std::string url);
    static std::string sha256Hex(std::string_view text);

    // The native Sign in with Apple, in the order it needs: a nonce, its hash
    // into the request, the outcome to handleAppleSignIn().
    boost::asio::awaitable<void> signInWithAppleNative(AppleCredentialProvider& provider);

private:
    AuthManager(boost::asio::any_io_executor mainExecutor, BackendClient& backend, WebAuthSession& webAuth);

    template <class Body>
    boost::asio::awaitable<void> onMain(Body body);

    boost::asio::awaitable<void> webSignIn(std::string provider, std::string_view label);
    void adopt(const BackendUser& user);
    void setLoading(bool on);
    void setError(std::optional<std::string> text);

    boost::asio::any_io_executor executor_;
    BackendClient& backend_;
    WebAuthSession& webAuth_;
    ChangePublisher objectWillChange_;

    bool isAuthenticated_ = false;
    bool isLoading_ = true;
    std::optional<BackendUser> currentUser_;
    std::optional<std::string> errorMessage_;
    bool isHandlingOAuth_ = false;
    std::optional<std::string> currentNonce_;
};

}  // namespace bexil
