#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/families/PacketRoute.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil::mobile {

// Simulator build and device-list handlers; each answers its client itself.
class MobileHandlers {
public:
    using Awaitable = boost::asio::awaitable<void>;

    virtual ~MobileHandlers() = default;

    // The family's actions, each once: how it is answered and its handler.
    // The handlers hold the family; the dispatcher reads them while it lives.
    virtual PacketRoutes routes() = 0;

    // Daemon start: the hot-reload service and the Expo and Flutter
    // runners of this run, replacing those of an earlier one.
    virtual void createPerRunServices() = 0;
};

}  // namespace bexil::mobile
