#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/DaemonContext.hpp"
#include "daemon/orchestration/AgentExtraServices.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil::orchestration {

// The "openclaw:" requests: whether the gateway is installed and running,
// and one message at a time streamed through it. Chunks go to the last
// active client as they arrive, the whole answer to the requester after
// the last chunk. Main actor; the gateway client runs on its own strand.
class GatewayRequests {
public:
    using Awaitable = boost::asio::awaitable<void>;

    static constexpr std::string_view kDefaultModel = "openclaw:main";

    GatewayRequests(DaemonContext& context, AgentExtraServices services);

    Awaitable handleOpenClawStatus(std::string clientId, WSPacket packet);
    Awaitable handleOpenClawMessage(std::string clientId, WSPacket packet);

private:
    DaemonContext& context_;
    AgentExtraServices services_;
};

}  // namespace bexil::orchestration
