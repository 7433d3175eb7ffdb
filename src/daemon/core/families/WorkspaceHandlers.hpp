#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/families/PacketRoute.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil::workspace {

// Workspace, repository, wizard, git and file packet handlers; each answers
// its client itself.
class WorkspaceHandlers {
public:
    using Awaitable = boost::asio::awaitable<void>;

    virtual ~WorkspaceHandlers() = default;

    // The family's actions, each once: how it is answered and its handler.
    // The handlers hold the family; the dispatcher reads them while it lives.
    virtual PacketRoutes routes() = 0;
};

}  // namespace bexil::workspace
