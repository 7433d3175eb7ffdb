#include "daemon/terminal/TerminalFamily.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shared/util/RunOn.hpp"

namespace bexil::terminal {
namespace asio = boost::asio;

namespace {

// A payload value that is present; an absent payload, an empty payload and
// a missing key all count as missing.
std::optional<std::string> value(const WSPacket& packet, std::string_view key) {
    auto found = packet.value(key);
    if (!found) return std::nullopt;
    return std::string(*found);
}

asio::awaitable<void> sendNow(std::shared_ptr<DaemonContext> context, WSPacket packet, std::string clientId) {
    context->send(packet, clientId);
    co_return;
}

// The service calls from its own actor; sends happen on the main actor,
// while the daemon exists.
asio::awaitable<void> sendThrough(std::weak_ptr<DaemonContext> weak, WSPacket packet, std::string clientId) {
    auto context = weak.lock();
    if (!context) co_return;
    auto main = context->mainExecutor();
    auto op = runOn(main, sendNow(std::move(context), std::move(packet), std::move(clientId)));
    co_await std::move(op);
}

// The broker looks at the output in a task of its own.
asio::awaitable<void> forwardTerminalOutputToSudo(std::weak_ptr<SudoPasswordManager> weakSudo,
                                                  asio::any_io_executor executor, std::string output,
                                                  std::string sessionId) {
    if (auto broker = weakSudo.lock())
        asio::co_spawn(executor, broker->handleTerminalOutput(std::move(sessionId), std::move(output)), asio::detached);
    co_return;
}

}  // namespace

TerminalFamily::TerminalFamily(DaemonContext& context, DevServerBook& book,
                               std::shared_ptr<TerminalSessionManager> sessions,
                               std::shared_ptr<SudoPasswordManager> sudo, MakePortMonitor makePortMonitor)
    : context_(context),
      book_(book),
      sessions_(sessions ? std::move(sessions) : std::make_shared<EmptyTerminalSessionManager>()),
      sudo_(sudo ? std::move(sudo) : std::make_shared<NullSudoPasswordManager>()),
      makePortMonitor_(std::move(makePortMonitor)) {}

void TerminalFamily::createPortMonitor() {
    if (!makePortMonitor_) {
        book_.portMonitor = std::make_shared<NullPortMonitorService>();
        return;
    }
    PortMonitorService::Callbacks callbacks;
    auto weak = context_.weakContext();
    callbacks.sendPacket = [weak](WSPacket packet, std::string clientId) {
        return sendThrough(weak, std::move(packet), std::move(clientId));
    };
    callbacks.logMessage = [weak](std::string text) {
        if (auto context = weak.lock()) context->postLog(std::move(text));
    };
    std::weak_ptr<SudoPasswordManager> weakSudo = sudo_;
    callbacks.detectSudoPrompt = [weakSudo, executor = context_.mainExecutor()](std::string output,
                                                                                std::string sessionId) {
        return forwardTerminalOutputToSudo(weakSudo, executor, std::move(output), std::move(sessionId));
    };
    // The rewrite needs only the broker, never the daemon.
    auto sudo = sudo_;
    callbacks.rewriteSudoCommand = [sudo](std::string command, std::string folder) {
        return sudo->prepareCommand(std::move(command), std::move(folder));
    };
    book_.portMonitor = makePortMonitor_(std::move(callbacks));
    if (!book_.portMonitor) book_.portMonitor = std::make_shared<NullPortMonitorService>();
}

asio::awaitable<void> TerminalFamily::shutdownAll() {
    if (auto monitor = book_.portMonitor) co_await monitor->shutdownAll();
}

asio::awaitable<void> TerminalFamily::handleDevServerStart(std::string clientId, WSPacket packet) {
    auto path = value(packet, "path");
    auto command = value(packet, "command");
    if (!path || !command || command->empty()) {
        context_.send(WSPacket(WSAction::error,
                               WSPacket::Payload{{"message", "Missing path or command for dev server"}}, packet.id()),
                      clientId);
        co_return;
    }
    // Start makes the service before packets can arrive; held here so a
    // later start may replace it meanwhile.
    if (auto monitor = book_.portMonitor)
        co_await monitor->devServerStart(clientId, packet.id(), context_.expandTilde(*path), *command,
                                         value(packet, "streamUrl"));
}

asio::awaitable<void> TerminalFamily::handleDevServerStop(std::string clientId, WSPacket packet) {
    auto path = value(packet, "path");
    if (!path) co_return;
    if (auto monitor = book_.portMonitor)
        co_await monitor->devServerStop(clientId, packet.id(), context_.expandTilde(*path));
}

asio::awaitable<void> TerminalFamily::handleDevServerStatus(std::string clientId, WSPacket packet) {
    auto path = value(packet, "path");
    if (!path) co_return;
    if (auto monitor = book_.portMonitor)
        co_await monitor->devServerStatus(clientId, packet.id(), context_.expandTilde(*path),
                                          value(packet, "streamUrl"));
}

asio::awaitable<void> TerminalFamily::handleProxyDetectPorts(std::string clientId, WSPacket packet) {
    auto path = value(packet, "path");
    if (!path) co_return;
    if (auto monitor = book_.portMonitor)
        co_await monitor->detectPorts(clientId, packet.id(), context_.expandTilde(*path));
}

asio::awaitable<void> TerminalFamily::handleTerminalInterrupt(WSPacket packet) {
    if (auto id = value(packet, "sessionId")) co_await sessions_->interruptShellSession(*id);
}

}  // namespace bexil::terminal
