#include "app/AccountCommands.hpp"

#include <functional>
#include <iostream>

#include "platform/TerminalInput.hpp"
#include "platform/UrlHandoff.hpp"
#include "platform/UrlSchemeRegistration.hpp"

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

struct SavedSession {
    std::optional<BackendSession> session;
    // Why the keychain could not give it.
    std::optional<std::string> failure;
};

SavedSession savedSession(Application& app) {
    try {
        return {app.backend().savedSession(), std::nullopt};
    } catch (const BackendError& e) {
        return {std::nullopt, std::string(e.what())};
    }
}

int fail(const char* what, const std::string& why) {
    std::cerr << what << " failed: " << why << "\n";
    return 1;
}

// `done` and the account when the operation left a saved session.
int reportSignIn(Application& app, const std::optional<std::string>& error, const char* what,
                 const char* done = "Signed in as") {
    if (error) return fail(what, *error);
    auto saved = savedSession(app);
    if (saved.failure) return fail(what, *saved.failure);
    if (!saved.session) return fail(what, "no session was saved");
    std::cout << done << " " << saved.session->user.email.value_or(uuidUpper(saved.session->user.id)) << "\n";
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
    if (error) return fail("Sign-up", *error);
    auto saved = savedSession(app);
    if (saved.failure) return fail("Sign-up", *saved.failure);
    // While the address awaits confirmation there is a user but no session.
    if (!saved.session) {
        std::cout << "Signed up as " << email << "; confirm the address, then run: bexil sign-in --email " << email
                  << "\n";
        return 0;
    }
    return reportSignIn(app, error, "Sign-up", "Signed up and signed in as");
}

int runSignOut(Application& app) {
    auto before = savedSession(app);
    if (before.failure) return fail("Sign-out", *before.failure);
    if (!before.session) {
        std::cout << "Not signed in\n";
        return 0;
    }
    auto error = runAuth(app, [](AuthManager& auth) { return auth.signOut(); });
    if (error) return fail("Sign-out", *error);
    auto after = savedSession(app);
    if (after.failure) return fail("Sign-out", *after.failure);
    if (after.session) return fail("Sign-out", "the session is still saved");
    std::cout << "Signed out\n";
    return 0;
}

int runOpenUrl(Application& app, const std::string& url) {
    // Only the program's own links go to the running one; whatever else a
    // desktop or a user hands over is refused here, before it travels. The
    // link itself may carry a code: it is never printed.
    if (!isCallbackUrl(url)) {
        std::cerr << "Not a Bexil sign-in link: bexil opens only " << kCallbackUrlScheme << ": links\n";
        return 1;
    }
    if (auto socket = defaultHandoffSocketPath(); socket && handOffUrl(*socket, url)) {
        std::cout << "Handed to the running Bexil\n";
        return 0;
    }
    auto error = runAuth(app, [&url](AuthManager& auth) { return auth.handleOpenURL(url); });
    return reportSignIn(app, error, "Sign-in");
}

}  // namespace bexil
