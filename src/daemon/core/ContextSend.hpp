#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/DaemonContext.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil {

// Sends from another actor: the packet goes out on the daemon's main actor
// while the daemon exists. Awaited, so one caller's packets keep their order.
boost::asio::awaitable<void> sendOnMainActor(std::weak_ptr<DaemonContext> context, WSPacket packet,
                                             std::string clientId);

}  // namespace bexil
