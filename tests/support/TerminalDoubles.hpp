#pragma once

#include <memory>
#include <optional>
#include <string>

#include "daemon/terminal/PortMonitorService.hpp"
#include "daemon/terminal/TerminalSessionManager.hpp"
#include "support/DaemonDoubles.hpp"

namespace bexil::testing {

// The terminal subsystem's services, recording every call in the log.
class RecordingTerminalSessionManager final : public terminal::TerminalSessionManager {
public:
    explicit RecordingTerminalSessionManager(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    boost::asio::awaitable<void> interruptShellSession(std::string sessionId) override {
        return log_->awaitHandler(Call{"interruptShellSession", std::nullopt, std::nullopt, {std::move(sessionId)}});
    }

private:
    std::shared_ptr<CallLog> log_;
};

class RecordingPortMonitor final : public terminal::PortMonitorService {
public:
    explicit RecordingPortMonitor(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    Awaitable devServerStart(std::string clientId, std::string requestId, std::string path, std::string command,
                             std::optional<std::string> streamUrl) override {
        return log_->awaitHandler(
            Call{"devServerStart", std::move(clientId), {}, {requestId, path, command, streamUrl.value_or("<none>")}});
    }
    Awaitable devServerStop(std::string clientId, std::string requestId, std::string path) override {
        return log_->awaitHandler(Call{"devServerStop", std::move(clientId), {}, {requestId, path}});
    }
    Awaitable devServerStatus(std::string clientId, std::string requestId, std::string path,
                              std::optional<std::string> streamUrl) override {
        return log_->awaitHandler(
            Call{"devServerStatus", std::move(clientId), {}, {requestId, path, streamUrl.value_or("<none>")}});
    }
    Awaitable detectPorts(std::string clientId, std::string requestId, std::string path) override {
        return log_->awaitHandler(Call{"detectPorts", std::move(clientId), {}, {requestId, path}});
    }
    Awaitable shutdownAll() override { return log_->awaitHandler(Call{"shutdownAll", {}, {}, {}}); }

private:
    std::shared_ptr<CallLog> log_;
};

}  // namespace bexil::testing
