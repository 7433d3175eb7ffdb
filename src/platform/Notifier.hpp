#pragma once

#include <string>

namespace bexil {

// One notification for the user on this machine, shown at once.
struct LocalNotification {
    std::string identifier;  // fresh per notification
    std::string title;
    std::string body;
    bool defaultSound = true;
};

// The platform's user-notification centre. post() hands the notification
// over and returns at once; whether it is shown is up to the user's
// settings, and a failure is not reported to the caller.
class Notifier {
public:
    virtual ~Notifier() = default;
    virtual void post(LocalNotification notification) = 0;
};

// Shows nothing.
class NullNotifier final : public Notifier {
public:
    void post(LocalNotification) override {}
};

}  // namespace bexil
