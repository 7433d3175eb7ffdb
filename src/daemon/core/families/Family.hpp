#pragma once

#include <boost/asio/awaitable.hpp>

#include "daemon/core/families/PacketRoute.hpp"

namespace bexil {

// A packet handler family as the daemon sees it: its table of routes and
// what the daemon's start, its stop and the last phone leaving ask of it.
// Every hook but routes() does nothing unless the family needs it. The
// daemon runs each hook over its families in the order it made them.
// Main actor.
class Family {
public:
    using Awaitable = boost::asio::awaitable<void>;

    virtual ~Family() = default;

    // The family's actions, each once: how it is answered and its handler.
    // The handlers hold the family; the dispatcher reads them while it lives.
    virtual PacketRoutes routes() = 0;

    // Start, before the LAN server: what this run needs before packets can
    // arrive, replacing what an earlier run made.
    virtual Awaitable onStart() { co_return; }
    // Start's last step, once the daemon is up: work that runs until the
    // stop, in tasks of its own. Returns at once.
    virtual void onStarted() {}
    // Stop, at once: what the start set running stops until the next start.
    virtual void onStop() {}
    // The network half of stop, awaited before this computer goes offline.
    virtual Awaitable onStopping() { co_return; }
    // No LAN phone is left and the relay is down: nobody watches any more.
    virtual Awaitable onLastPhoneGone() { co_return; }
};

}  // namespace bexil
