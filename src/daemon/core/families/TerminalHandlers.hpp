#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/families/PacketRoute.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil::terminal {

// Shell, sudo, dev-server, proxy and developer-tool packet handlers; those
// with a client id answer that client themselves.
class TerminalHandlers {
public:
    using Awaitable = boost::asio::awaitable<void>;

    virtual ~TerminalHandlers() = default;

    // The family's actions, each once: how it is answered and its handler.
    // The handlers hold the family; the dispatcher reads them while it lives.
    virtual PacketRoutes routes() = 0;

    // Daemon start makes the per-run dev-server service, before packets can
    // arrive; the stop task awaits the end of every dev server it started.
    virtual void createPortMonitor() = 0;
    virtual Awaitable shutdownAll() = 0;
};

}  // namespace bexil::terminal
