#pragma once

#include <string>

#include "app/Application.hpp"

namespace bexil {

// `bexil sign-in` and `bexil sign-up`: the password comes from standard
// input; the session is saved as the sign-in window saves it. One line of
// result on standard output (failures on standard error); 0 or 1.
int runSignIn(Application& app, const std::string& email);
int runSignUp(Application& app, const std::string& email);
// `bexil sign-out`: ends this machine's session with the backend.
int runSignOut(Application& app);

// `bexil <url>`: a sign-in callback the desktop hands over. Goes to the
// running instance when there is one; otherwise this process finishes the
// sign-in itself.
int runOpenUrl(Application& app, const std::string& url);

}  // namespace bexil
