#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "daemon/terminal/DevServerEntry.hpp"
#include "daemon/terminal/ListeningPortScanner.hpp"
#include "daemon/terminal/PortMonitorService.hpp"
#include "daemon/sessions/ShellSessionRegistry.hpp"
#include "platform/Clock.hpp"
#include "platform/ProcessControl.hpp"
#include "shared/util/SendReceipt.hpp"

namespace bexil::terminal {

// The dev-server manager: at most one dev server per workspace path, each in
// a shell of its own, followed through its output until it says where it
// listens. Its operations run one at a time on its own strand and interleave
// at every wait; every reply goes to the client that asked.
class DevServerManager final : public PortMonitorService, public std::enable_shared_from_this<DevServerManager> {
public:
    // Dev servers kept at once, one per folder; a start past it is refused.
    static constexpr std::size_t kMaxDevServers = 32;

    struct Services {
        boost::asio::any_io_executor executor;
        ShellSessionRegistry& registry;
        ListeningPortScanner& scanner;
        ProcessControl& processes;
        Clock& clock;
        // Opens an http or https URL in the default browser.
        std::function<void(std::string url)> openUrl;
    };

    struct Options {
        std::chrono::seconds startTimeout{30};
        std::chrono::seconds sudoStartTimeout{45};
        // A server that names a blocking PID on every run would otherwise be
        // killed and started again without end.
        int maxConflictRetries = 2;
    };

    static std::shared_ptr<DevServerManager> create(Services services, Callbacks callbacks, Options options);
    static std::shared_ptr<DevServerManager> create(Services services, Callbacks callbacks);

    Awaitable devServerStart(std::string clientId, std::string requestId, std::string path, std::string command,
                             std::optional<std::string> streamUrl) override;
    Awaitable devServerStop(std::string clientId, std::string requestId, std::string path) override;
    Awaitable devServerStatus(std::string clientId, std::string requestId, std::string path,
                              std::optional<std::string> streamUrl) override;
    Awaitable detectPorts(std::string clientId, std::string requestId, std::string path) override;
    Awaitable shutdownAll() override;

    Awaitable handleOutput(std::string chunk, std::string path, std::string sessionId);
    boost::asio::awaitable<std::optional<DevServerEntry>> entry(std::string path);
    boost::asio::awaitable<std::size_t> entryCount();

    static const std::set<std::string>& allowedCommands();
    // The first word of a command reduced to its last path component.
    static std::string commandWord(const std::string& command);

    static constexpr const char* kNodeSetupLine =
        R"(export NVM_DIR="$HOME/.nvm"; [ -s "$NVM_DIR/nvm.sh" ] && . "$NVM_DIR/nvm.sh")";

private:
    DevServerManager(Services services, Callbacks callbacks, Options options);

    // All below run on the strand.
    Awaitable startHere(std::string clientId, std::string requestId, std::string path, std::string command,
                        std::optional<std::string> streamUrl);
    Awaitable startLocked(std::string clientId, std::string requestId, std::string path, std::string command,
                          std::optional<std::string> streamUrl, int retriesLeft);
    Awaitable stopHere(std::string clientId, std::string requestId, std::string path);
    Awaitable statusHere(std::string clientId, std::string requestId, std::string path,
                         std::optional<std::string> streamUrl);
    Awaitable detectPortsHere(std::string clientId, std::string requestId, std::string path);
    Awaitable shutdownHere();
    // Together these stay inside the program's wait at quit.
    static constexpr double kShutdownGrace = 1.0;
    static constexpr double kShutdownKillWait = 0.5;
    static constexpr double kShutdownPoll = 0.05;
    Awaitable handleOutputHere(std::string chunk, std::string path, std::string sessionId);
    // From the shell's reader: the chunk waits, with its receipt, for the
    // one look at the server's output that runs at a time, so a server
    // that prints flat out is read only as fast as it is looked at.
    void takeOutput(const std::string& path, const std::string& sessionId, std::string_view text, SendReceipt receipt);
    Awaitable lookAtOutput(std::string path, std::string sessionId);

    void markReady(const std::string& path, int port);
    boost::asio::awaitable<bool> waitForPort(std::string path, std::optional<std::uint16_t> expected,
                                             std::chrono::seconds timeout);
    boost::asio::awaitable<bool> confirmAlive(std::string sessionId, std::string path);
    Awaitable recordProcessGroup(std::string path);
    Awaitable fallbackScan(std::string path, std::string sessionId, std::string clientId, std::string requestId,
                           std::optional<std::string> errorText);
    void openBrowserToUrl(const std::string& url);

    boost::asio::awaitable<bool> shellRuns(std::string sessionId);
    boost::asio::awaitable<std::optional<int>> shellPid(std::string sessionId);
    // Ends the shell's process group, where a dev server the shell started
    // runs unless it left it, then forgets the session.
    Awaitable endShell(std::string sessionId, double graceSeconds);
    Awaitable reply(const std::string& clientId, const std::string& requestId, WSAction action,
                    WSPacket::Payload payload);
    Awaitable pause(double seconds);
    void log(std::string text);
    static bool portAnswers(int port);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    Services services_;
    Callbacks callbacks_;
    Options options_;

    std::map<std::string, DevServerEntry> entries_;
    struct PendingOutput {
        std::string text;
        std::vector<SendReceipt> receipts;
    };
    std::mutex pendingMutex_;
    std::map<std::string, PendingOutput> pendingOutput_;  // by session, under pendingMutex_
    // When a server's output was last written to the log.
    std::optional<Clock::TimePoint> lastOutputLog_;
    std::set<std::string> operationLocks_;
    // Starts past the cap check whose entry is not made yet.
    std::size_t startsUnderWay_ = 0;
};

}  // namespace bexil::terminal
