#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/DaemonContext.hpp"
#include "daemon/orchestration/AgentExtraServices.hpp"
#include "daemon/orchestration/McpHealthCheck.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil::orchestration {

// "mcp:list" (the servers of the agents' settings files, read on the
// blocking pool) and "mcp:health_check" (one loopback probe or program
// lookup). Both answer the requester. Main actor.
class McpRequests {
public:
    using Awaitable = boost::asio::awaitable<void>;

    McpRequests(DaemonContext& context, AgentExtraServices services);

    Awaitable handleMCPList(std::string clientId, WSPacket packet);
    Awaitable handleMCPHealthCheck(std::string clientId, WSPacket packet);

private:
    DaemonContext& context_;
    AgentExtraServices services_;
    McpHealthCheck healthCheck_;
};

}  // namespace bexil::orchestration
