#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "shared/protocol/WSAction.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil {

// How the dispatcher runs the handler of an action and what the client gets.
enum class RouteReply : std::uint8_t {
    // Awaited; the handler answers, if at all, itself.
    awaited,
    // Started in a job of its own so the lane goes on; the handler answers
    // when it is done, and a failure is logged as any handler's is.
    whenDone,
    // Runs to completion without suspending.
    immediate,
    // Nothing happens: events only the Mac sends, and "pong".
    ignored,
    // Answered "error" {"message": "Unknown action: <action>"}.
    unknown,
};

// Where a packet waits while an earlier packet of the same client runs.
enum class RouteLane : std::uint8_t {
    // Behind it, in arrival order.
    queued,
    // Nowhere: an answer that request may be waiting for, or one that must
    // not wait (an interrupt, "ping").
    skipsQueue,
};

// One action of a family: how it is answered and what handles it. A family
// writes each of its actions once, in its table of routes.
struct PacketRoute {
    using Awaited = std::function<boost::asio::awaitable<void>(std::string clientId, WSPacket packet)>;
    using Immediate = std::function<void(const std::string& clientId, const WSPacket& packet)>;

    WSAction action{};
    RouteReply reply = RouteReply::unknown;
    RouteLane lane = RouteLane::queued;
    // Set for awaited and whenDone.
    Awaited awaited;
    // Set for immediate.
    Immediate immediate;

    static PacketRoute awaits(WSAction action, Awaited handler, RouteReply reply = RouteReply::awaited) {
        return PacketRoute{action, reply, RouteLane::queued, std::move(handler), {}};
    }
    static PacketRoute now(WSAction action, Immediate handler) {
        return PacketRoute{action, RouteReply::immediate, RouteLane::queued, {}, std::move(handler)};
    }
    static PacketRoute ignored(WSAction action) {
        return PacketRoute{action, RouteReply::ignored, RouteLane::queued, {}, {}};
    }
    static PacketRoute unknown(WSAction action) {
        return PacketRoute{action, RouteReply::unknown, RouteLane::queued, {}, {}};
    }

    PacketRoute skippingQueue() && {
        lane = RouteLane::skipsQueue;
        return std::move(*this);
    }
};

using PacketRoutes = std::vector<PacketRoute>;

// A family's member function as a route's handler.
template <class Family>
PacketRoute::Awaited handledBy(Family* family, boost::asio::awaitable<void> (Family::*method)(std::string, WSPacket)) {
    return [family, method](std::string clientId, WSPacket packet) {
        return (family->*method)(std::move(clientId), std::move(packet));
    };
}

// The same for a handler that needs the packet alone.
template <class Family>
PacketRoute::Awaited handledBy(Family* family, boost::asio::awaitable<void> (Family::*method)(WSPacket)) {
    return [family, method](std::string, WSPacket packet) { return (family->*method)(std::move(packet)); };
}

}  // namespace bexil
