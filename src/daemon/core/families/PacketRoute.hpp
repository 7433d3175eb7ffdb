#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "shared/protocol/WSAction.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil {

// How the dispatcher runs the handler of an action and what the client gets.
enum class RouteReply : std::uint8_t {
    // Awaited in the packet's own task; the handler answers, if at all,
    // itself.
    awaited,
    // Runs to completion without suspending.
    immediate,
    // Nothing happens: events only this computer sends, and "pong".
    ignored,
    // Answered "error" {"message": "Unknown action: <action>"}.
    unknown,
};

// Whether a packet waits for others. Every packet runs in a task of its
// own; what one client has in flight is bounded.
enum class RouteLane : std::uint8_t {
    // At once, beside whatever else runs.
    free,
    // Behind the earlier packets of its order (`PacketRoute::order`), one
    // at a time in arrival order, whichever client sent them.
    ordered,
    // At once even past the client's bound: an answer a request in flight
    // may be waiting for, or one that must not wait (an interrupt, "ping").
    skipsQueue,
};

// One action of a family: how it is answered and what handles it. A family
// writes each of its actions once, in its table of routes.
struct PacketRoute {
    using Awaited = std::function<boost::asio::awaitable<void>(std::string clientId, WSPacket packet)>;
    using Immediate = std::function<void(const std::string& clientId, const WSPacket& packet)>;

    WSAction action{};
    RouteReply reply = RouteReply::unknown;
    RouteLane lane = RouteLane::free;
    // For ordered routes: the packets that share a value of the payload key
    // `orderKey` (every packet of `order` without a key) keep their order.
    std::string_view order;
    std::string_view orderKey;
    // Set for awaited.
    Awaited awaited;
    // Set for immediate.
    Immediate immediate;

    static PacketRoute awaits(WSAction action, Awaited handler) {
        return PacketRoute{action, RouteReply::awaited, RouteLane::free, {}, {}, std::move(handler), {}};
    }
    static PacketRoute now(WSAction action, Immediate handler) {
        return PacketRoute{action, RouteReply::immediate, RouteLane::free, {}, {}, {}, std::move(handler)};
    }
    static PacketRoute ignored(WSAction action) {
        return PacketRoute{action, RouteReply::ignored, RouteLane::free, {}, {}, {}, {}};
    }
    static PacketRoute unknown(WSAction action) {
        return PacketRoute{action, RouteReply::unknown, RouteLane::free, {}, {}, {}, {}};
    }

    PacketRoute skippingQueue() && {
        lane = RouteLane::skipsQueue;
        return std::move(*this);
    }
    // In order with the other packets of `orderName` that carry the same
    // `key` ("sessionId": input to one shell); an empty key: all of them.
    PacketRoute inOrderOf(std::string_view orderName, std::string_view key = {}) && {
        lane = RouteLane::ordered;
        order = orderName;
        orderKey = key;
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
