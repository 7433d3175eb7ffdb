#pragma once

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "daemon/core/DaemonContext.hpp"
#include "platform/Clock.hpp"

namespace bexil::orchestration::testing {

// The daemon as a family sees it, on one io_context: every packet sent is
// recorded with the client it went to, the last active client is what the
// test says, and log lines are kept.
class RecordingDaemonContext final : public DaemonContext, public std::enable_shared_from_this<RecordingDaemonContext> {
public:
    RecordingDaemonContext(boost::asio::io_context& io, Clock& clock) : io_(io), clock_(clock) {}

    std::weak_ptr<DaemonContext> weakContext() override { return weak_from_this(); }
    void send(const WSPacket& packet, const std::string& clientId) override { sent.emplace_back(clientId, packet); }
    void broadcast(const WSPacket& packet) override { sent.emplace_back("*", packet); }
    void sendToLastActiveClient(const WSPacket& packet) override { sent.emplace_back(lastActive, packet); }
    // Recorded as written at once.
    void sendPacedToLastActiveClient(const WSPacket& packet, SendReceipt) override {
        sent.emplace_back(lastActive, packet);
    }
    void broadcastBinary(Bytes, std::function<void(bool)>) override {}
    void sendFrameToRelay(ByteView, Bytes, std::function<void(bool)> done) override { done(false); }
    void log(std::string_view message) override { logged.emplace_back(message); }
    void postLog(std::string message) override {
        post([this, message] { log(message); });
    }
    void post(std::function<void()> fn) override {
        boost::asio::post(io_, [weak = weak_from_this(), fn = std::move(fn)] {
            if (weak.lock()) fn();
        });
    }
    boost::asio::any_io_executor mainExecutor() override { return io_.get_executor(); }
    boost::asio::any_io_executor actorExecutor() override { return io_.get_executor(); }
    boost::asio::any_io_executor blockingExecutor() override { return io_.get_executor(); }
    Clock& clock() override { return clock_; }
    std::string expandTilde(std::string_view path) const override { return std::string(path); }
    const WorkspaceList& activeWorkspaces() const override { return workspaces_; }
    const std::set<std::string>& registeredWorkspacePaths() const override { return paths_; }
    void registerWorkspacePath(std::string path) override { paths_.insert(std::move(path)); }
    const std::optional<Uuid>& machineId() const override { return none_; }
    const std::optional<Uuid>& ownerUserId() const override { return none_; }
    const std::vector<std::string>& detectedAgents() const override { return agents_; }
    const std::string& lastActiveClientId() const override { return lastActive; }
    std::optional<Clock::TimePoint> lastClientActivity() const override { return lastActivity_; }

    std::string lastActive = "relay";
    std::vector<std::pair<std::string, WSPacket>> sent;
    std::vector<std::string> logged;

private:
    boost::asio::io_context& io_;
    Clock& clock_;
    WorkspaceList workspaces_;
    std::set<std::string> paths_;
    std::optional<Uuid> none_;
    std::optional<Clock::TimePoint> lastActivity_;
    std::vector<std::string> agents_;
};

}  // namespace bexil::orchestration::testing
