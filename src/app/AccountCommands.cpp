#include "app/AccountCommands.hpp"

#include <functional>
#include <iostream>

#include "platform/TerminalInput.hpp"
#include "platform/linux/UrlHandoff.hpp"
#include "platform/linux/UrlSchemeRegistration.hpp"

namespace bexil {

namespace {

using AuthOperation = std::function<boost::asio::awaitable<void>(AuthManager&)>;

std::optional<std::string> readPassword(const char* what) {
    auto password = readSecretLine("Password: ");
    if (!password || password->empty()) {
        std::cerr << what << " failed: no password on standard input\n";
        return std::nullopt;
    }
    return password;
}

// Runs one operation of the sign-in manager; the error it published, if any.
std::optional<std::string> runAuth(Application& app, const AuthOperation& operation) {
    auto& auth = app.auth();
    app.runOnMain(operation(auth));
    return app.callOnMain([&auth] { return auth.errorMessage(); });
}

// `done` and the account when the operation left a saved session.
int reportSignIn(Application& app, const std::optional<std::string>& error, const char* what,
                 const char* done = "Signed in as") {
    auto session = app.backend().savedSession();
    if (error || !session) {
        std::cerr << what << " failed: " << error.value_or("no session was saved") << "\n";
        return 1;
    }
    std::cout << done << " " << session->user.email.value_or(uuidUpper(session->user.id)) << "\n";
    return 0;
}

bool isCallbackUrl(std::string_view url) {
    return url.size() > kCallbackUrlScheme.size() && url.substr(0, kCallbackUrlScheme.size()) == kCallbackUrlScheme &&
           url[kCallbackUrlScheme.size()] == ':';
}

}  // namespace

int runSignIn(Application& app, const std::string& email) {
    auto password = readPassword("Sign-in");
    if (!password) return 1;
    auto error = runAuth(app, [&](AuthManager& auth) { return auth.signIn(email, std::move(*password)); });
    return reportSignIn(app, error, "Sign-in");
}

int runSignUp(Application& app, const std::string& email) {
    auto password = readPassword("Sign-up");
    if (!password) return 1;
    auto error = runAuth(app, [&](AuthManager& auth) { return auth.signUp(email, std::move(*password)); });
    if (error) {
        std::cerr << "Sign-up failed: " << *error << "\n";
        return 1;
    }
    // While the address awaits confirmation there is a user but no session.
    if (!app.backend().savedSession()) {
        std::cout << "Signed up as " << email << "; confirm the address, then run: bexil sign-in --email " << email
                  << "\n";
        return 0;
    }
    return reportSignIn(app, error, "Sign-up", "Signed up and signed in as");
}

int runSignOut(Application& app) {
    if (!app.backend().savedSession()) {
        std::cout << "Not signed in\n";
        return 0;
    }
    auto error = runAuth(app, [](AuthManager& auth) { return auth.signOut(); });
    if (error || app.backend().savedSession()) {
        std::cerr << "Sign-out failed: " << error.value_or("the session is still saved") << "\n";
        return 1;
    }
    std::cout << "Signed out\n";
    return 0;
}

int runOpenUrl(Application& app, const std::string& url) {
    if (auto socket = defaultHandoffSocketPath(); socket && handOffUrl(*socket, url)) {
        std::cout << "Handed to the running Bexil\n";
        return 0;
    }
    // The link itself carries a sign-in code: it is never printed.
    if (!isCallbackUrl(url)) {
        std::cerr << "Not a Bexil sign-in link\n";
        return 1;
    }
    auto error = runAuth(app, [&url](AuthManager& auth) { return auth.handleOpenURL(url); });
    return reportSignIn(app, error, "Sign-in");
}

}  // namespace bexil
