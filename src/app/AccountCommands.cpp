#include "app/AccountCommands.hpp"

#include <iostream>

#include "platform/TerminalInput.hpp"

namespace bexil {

namespace {

std::optional<std::string> readPassword() {
    auto password = readSecretLine("Password: ");
    if (!password || password->empty()) return std::nullopt;
    return password;
}

std::string accountName(const BackendUser& user, const std::string& fallback) {
    return user.email.value_or(fallback);
}

}  // namespace

int runSignIn(Application& app, const std::string& email) {
    auto password = readPassword();
    if (!password) {
        std::cerr << "Sign-in failed: no password on standard input\n";
        return 1;
    }
    auto& auth = app.auth();
    app.runOnMain(auth.signIn(email, std::move(*password)));
    auto session = app.backend().savedSession();
    auto error = app.callOnMain([&auth] { return auth.errorMessage(); });
    if (error || !session) {
        std::cerr << "Sign-in failed: " << error.value_or("no session was saved") << "\n";
        return 1;
    }
    std::cout << "Signed in as " << accountName(session->user, email) << "\n";
    return 0;
}

int runSignUp(Application& app, const std::string& email) {
    auto password = readPassword();
    if (!password) {
        std::cerr << "Sign-up failed: no password on standard input\n";
        return 1;
    }
    auto& auth = app.auth();
    app.runOnMain(auth.signUp(email, std::move(*password)));
    auto error = app.callOnMain([&auth] { return auth.errorMessage(); });
    if (error) {
        std::cerr << "Sign-up failed: " << *error << "\n";
        return 1;
    }
    if (auto session = app.backend().savedSession()) {
        std::cout << "Signed up and signed in as " << accountName(session->user, email) << "\n";
    } else {
        std::cout << "Signed up as " << email << "; confirm the address, then run: bexil sign-in --email " << email
                  << "\n";
    }
    return 0;
}

int runSignOut(Application& app) {
    if (!app.backend().savedSession()) {
        std::cout << "Not signed in\n";
        return 0;
    }
    auto& auth = app.auth();
    app.runOnMain(auth.signOut());
    auto error = app.callOnMain([&auth] { return auth.errorMessage(); });
    if (error || app.backend().savedSession()) {
        std::cerr << "Sign-out failed: " << error.value_or("the session is still saved") << "\n";
        return 1;
    }
    std::cout << "Signed out\n";
    return 0;
}

}  // namespace bexil
