#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/families/SudoPasswordManager.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/LogCallback.hpp"

namespace bexil::terminal {

// Dev servers and port detection; an actor of its own, made by each daemon
// start. Every operation answers its client itself.
class PortMonitorService {
public:
    using Awaitable = boost::asio::awaitable<void>;

    // What the service reaches the daemon through.
    struct Callbacks {
        std::function<Awaitable(WSPacket packet, std::string clientId)> sendPacket;
        LogCallback logMessage;
        std::function<Awaitable(std::string output, std::string sessionId)> detectSudoPrompt;
        std::function<boost::asio::awaitable<std::optional<PreparedCommand>>(std::string command,
                                                                             std::string workspaceFolder)>
            rewriteSudoCommand;
    };

    virtual ~PortMonitorService() = default;

    virtual Awaitable devServerStart(std::string clientId, std::string requestId, std::string path, std::string command,
                                     std::optional<std::string> streamUrl) = 0;
    virtual Awaitable devServerStop(std::string clientId, std::string requestId, std::string path) = 0;
    virtual Awaitable devServerStatus(std::string clientId, std::string requestId, std::string path,
                                      std::optional<std::string> streamUrl) = 0;
    virtual Awaitable detectPorts(std::string clientId, std::string requestId, std::string path) = 0;

    // Stops every dev server it started.
    virtual Awaitable shutdownAll() = 0;
};

// Runs no dev servers.
class NullPortMonitorService final : public PortMonitorService {
public:
    Awaitable devServerStart(std::string, std::string, std::string, std::string, std::optional<std::string>) override {
        co_return;
    }
    Awaitable devServerStop(std::string, std::string, std::string) override { co_return; }
    Awaitable devServerStatus(std::string, std::string, std::string, std::optional<std::string>) override { co_return; }
    Awaitable detectPorts(std::string, std::string, std::string) override { co_return; }
    Awaitable shutdownAll() override { co_return; }
};

}  // namespace bexil::terminal
