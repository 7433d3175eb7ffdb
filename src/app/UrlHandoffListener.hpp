#pragma once

#include <functional>
#include <memory>

#include "app/Application.hpp"
#include "platform/UrlHandoff.hpp"

namespace bexil {

// The running instance's end of the sign-in link hand-off: URLs handed over
// finish a waiting web sign-in or go to the account's link handling; a
// plain second start brings the windows forward through `showWindows`,
// run on the main actor (none: the second start is told there are none).
struct UrlHandoffListener {
    // None when the user has no runtime folder or the socket cannot be set
    // up (said on standard error); the program runs on without hand-off.
    std::unique_ptr<UrlHandoffServer> server;
    // Another instance of this user already listens.
    bool alreadyRunning = false;
};

UrlHandoffListener listenForHandedOffUrls(Application& app, std::function<void()> showWindows = {});

}  // namespace bexil
