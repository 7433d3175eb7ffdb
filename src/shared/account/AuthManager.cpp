#include "shared/account/AuthManager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shared/account/MacAuthPresenter.hpp"
#include "shared/util/UnicodeText.hpp"
#include "shared/util/DomainError.hpp"
#include "shared/util/Outcome.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

std::string trimBlanks(std::string text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.back())) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && blank(text[start])) ++start;
    return text.substr(start);
}

}  // namespace

std::shared_ptr<AuthManager> AuthManager::create(asio::any_io_executor mainExecutor, BackendClient& backend,
                                                 WebAuthSession& webAuth) {
    std::shared_ptr<AuthManager> manager(new AuthManager(std::move(mainExecutor), backend, webAuth));
    // The task holds the manager until the check ends.
    asio::co_spawn(
        manager->executor_, [manager]() -> asio::awaitable<void> { co_await manager->checkSession(); }, asio::detached);
    return manager;
}

AuthManager::AuthManager(asio::any_io_executor mainExecutor, BackendClient& backend, WebAuthSession& webAuth)
    : executor_(std::move(mainExecutor)), backend_(backend), webAuth_(webAuth) {}

// Runs `body` on the main executor, keeping the manager alive meanwhile,
// and resumes the caller on its own executor.
template <class Body>
asio::awaitable<void> AuthManager::onMain(Body body) {
    auto self = shared_from_this();
    auto op1 = runOn(executor_, [self, body = std::move(body)]() mutable -> asio::awaitable<void> { co_await body(); });
    co_await std::move(op1);
}

void AuthManager::adopt(const BackendUser& user) {
    publish(objectWillChange_, currentUser_, user);
    publish(objectWillChange_, isAuthenticated_, true);
}

void AuthManager::setLoading(bool on) { publish(objectWillChange_, isLoading_, on); }

void AuthManager::setError(std::optional<std::string> text) {
    publish(objectWillChange_, errorMessage_, std::move(text));
}

asio::awaitable<void> AuthManager::checkSession() {
    auto op2 = onMain([this]() -> asio::awaitable<void> {
        setLoading(true);
        std::optional<BackendSession> session;
        try {
            session = co_await backend_.session();
        } catch (const std::exception&) {
            // No saved session, or one that cannot be renewed: signed out below.
        }
        if (session) {
            adopt(session->user);
        } else {
            publish(objectWillChange_, isAuthenticated_, false);
            publish(objectWillChange_, currentUser_, std::nullopt);
        }
        setLoading(false);
    });
    co_await std::move(op2);
}

asio::awaitable<void> AuthManager::signIn(std::string email, std::string password) {
    auto op3 = onMain([this, email = std::move(email), password = std::move(password)]() -> asio::awaitable<void> {
        setLoading(true);
        setError(std::nullopt);
        auto signingIn = outcomeOf([&] { return backend_.signIn(email, password); });
        auto signedIn = co_await std::move(signingIn);
        if (signedIn.value)
            adopt(signedIn.value->user);
        else
            setError(signedIn.failure);
        setLoading(false);
    });
    co_await std::move(op3);
}

asio::awaitable<void> AuthManager::signUp(std::string email, std::string password) {
    auto op4 = onMain([this, email = std::move(email), password = std::move(password)]() -> asio::awaitable<void> {
        setLoading(true);
        setError(std::nullopt);
        auto signingUp = outcomeOf([&] { return backend_.signUp(email, password); });
        auto signedUp = co_await std::move(signingUp);
        const auto& result = signedUp.value;
        // A bare user (confirmation pending) is adopted too.
        if (result)
            adopt(result->session ? result->session->user : result->user);
        else
            setError(signedUp.failure);
        setLoading(false);
    });
    co_await std::move(op4);
}

asio::awaitable<void> AuthManager::signOut() {
    auto op5 = onMain([this]() -> asio::awaitable<void> {
        auto signingOut = outcomeOf([&] { return backend_.signOut(); });
        auto signedOut = co_await std::move(signingOut);
        if (signedOut.failure) {
            setError(signedOut.failure);
            co_return;
        }
        publish(objectWillChange_, isAuthenticated_, false);
        publish(objectWillChange_, currentUser_, std::nullopt);
    });
    co_await std::move(op5);
}

std::string AuthManager::prepareNonce() {
    auto nonce = randomNonce(32);
    currentNonce_ = nonce;
    return nonce;
}

std::string AuthManager::sha256Hex(std::string_view text) { return bexil::sha256Hex(text); }

asio::awaitable<void> AuthManager::handleAppleSignIn(AppleSignInOutcome outcome) {
    auto op6 = onMain([this, outcome = std::move(outcome)]() -> asio::awaitable<void> {
        setLoading(true);
        setError(std::nullopt);
        if (auto* error = std::get_if<DomainError>(&outcome)) {
            if (error->code() != kAppleAuthorizationCanceled) setError(std::string(error->what()));
            setLoading(false);
            co_return;
        }
        auto& authorization = std::get<AppleAuthorization>(outcome);
        const auto& credential = authorization.appleIdCredential;
        if (!credential || !credential->identityToken || !isValidUtf8(asText(*credential->identityToken))) {
            setError(std::string("Failed to get Apple ID token."));
            setLoading(false);
            co_return;
        }
        std::string token(asText(*credential->identityToken));
        std::optional<std::string> displayName;
        if (credential->fullName) {
            auto name = trimBlanks(formatPersonName(*credential->fullName));
            if (!name.empty()) displayName = name;
        }
        auto signingIn = outcomeOf([&] { return backend_.signInWithIdToken("apple", token, currentNonce_); });
        auto signedIn = co_await std::move(signingIn);
        const auto& session = signedIn.value;
        if (!session) {
            setError(signedIn.failure);
            setLoading(false);
            co_return;
        }
        BackendUser user = session->user;
        if (displayName) {
            try {
                boost::json::object metadata;
                metadata["full_name"] = *displayName;
                user = co_await backend_.updateUser(std::move(metadata));
            } catch (const std::exception&) {
                // The account is signed in all the same; the name can be set later.
            }
        }
        adopt(user);
        setLoading(false);
    });
    co_await std::move(op6);
}

asio::awaitable<void> AuthManager::signInWithAppleNative(AppleCredentialProvider& provider) {
    auto self = shared_from_this();
    std::string hashed;
    auto op7 = onMain([this, &hashed]() -> asio::awaitable<void> {
        hashed = sha256Hex(prepareNonce());
        co_return;
    });
    co_await std::move(op7);
    auto outcome = co_await provider.requestCredential(hashed);
    co_await handleAppleSignIn(std::move(outcome));
}

asio::awaitable<void> AuthManager::signInWithAppleOAuth() { co_await webSignIn("apple", "signInWithAppleOAuth()"); }

asio::awaitable<void> AuthManager::signInWithGitHub() { co_await webSignIn("github", "signInWithGitHub()"); }

asio::awaitable<void> AuthManager::webSignIn(std::string provider, std::string_view label) {
    auto op8 = onMain([this, provider = std::move(provider), label]() -> asio::awaitable<void> {
        setLoading(true);
        setError(std::nullopt);
        isHandlingOAuth_ = true;
        std::optional<BackendSession> session;
        std::exception_ptr failure;
        try {
            auto url = backend_.webSignInURL(provider, BackendClient::authRedirectURL());
            auto callback = co_await MacAuthPresenter::present(webAuth_, std::string(url.buffer()), label);
            session = co_await backend_.exchangeCallbackURL(callback);
        } catch (...) {
            failure = std::current_exception();
        }
        if (session) {
            adopt(session->user);
            isHandlingOAuth_ = false;
            setLoading(false);
            co_return;
        }
        // Closed, failed or refused: nothing may finish this sign-in later.
        backend_.cancelWebSignIn();
        std::string text;
        bool closedByUser = false;
        try {
            std::rethrow_exception(failure);
        } catch (const DomainError& e) {
            closedByUser = e.is(kWebAuthErrorDomain, kWebAuthCanceledLogin);
            text = e.what();
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
            text = "Unknown error";
        }
        if (!closedByUser) {
            // An earlier session still saved keeps the account signed in.
            std::optional<BackendSession> saved;
            try {
                saved = co_await backend_.session();
            } catch (const std::exception&) {
                // No saved session to fall back on: signed out below.
            }
            if (saved)
                adopt(saved->user);
            else
                setError(text);
        }
        isHandlingOAuth_ = false;
        setLoading(false);
    });
    co_await std::move(op8);
}

asio::awaitable<void> AuthManager::handleOpenURL(std::string url) {
    auto op9 = onMain([this, url = std::move(url)]() -> asio::awaitable<void> {
        // A running web sign-in finishes through its own sheet.
        if (isHandlingOAuth_) co_return;
        setLoading(true);
        setError(std::nullopt);
        auto exchanging = outcomeOf([&] { return backend_.exchangeCallbackURL(url); });
        auto exchanged = co_await std::move(exchanging);
        auto& failure = exchanged.failure;
        if (exchanged.value) {
            adopt(exchanged.value->user);
        } else {
            // The advice follows as a sentence of its own; the error's own
            // full stop is not doubled.
            if (!failure->empty() && failure->back() == '.') failure->pop_back();
            setError("Login failed: " + *failure +
                     ". If you already have an account with this email via another provider, try logging in with "
                     "that provider instead.");
        }
        setLoading(false);
    });
    co_await std::move(op9);
}

}  // namespace bexil
