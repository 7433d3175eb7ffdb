#include "daemon/terminal/TerminalFamily.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/ContextSend.hpp"
#include "shared/util/Uuid.hpp"
#include "shared/util/Outcome.hpp"
#include "shared/util/LogCallback.hpp"

namespace bexil::terminal {
namespace asio = boost::asio;

namespace {

// The broker looks at the output on its executor, and the caller waits for
// the look: the chunk's receipt, held by the caller, goes only once the
// watcher is done with it, so a flood of output never piles up looks.
asio::awaitable<void> forwardTerminalOutputToSudo(std::weak_ptr<SudoPasswordManager> weakSudo,
                                                  asio::any_io_executor executor, std::string output,
                                                  std::string sessionId) {
    auto broker = weakSudo.lock();
    if (!broker) co_return;
    auto looking = asio::co_spawn(executor, broker->handleTerminalOutput(std::move(sessionId), std::move(output)),
                                  asio::use_awaitable);
    co_await std::move(looking);
}

// At most `limit` characters, never cutting a multi-byte UTF-8 sequence.
std::string firstCharacters(const std::string& text, std::size_t limit) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (characters == limit) return text.substr(0, i);
        ++characters;
    }
    return text;
}

WSPacket reply(WSAction action, WSPacket::Payload payload, const WSPacket& request) {
    return WSPacket(action, std::move(payload), request.id());
}

}  // namespace

TerminalFamily::TerminalFamily(DaemonContext& context, std::shared_ptr<TerminalServices> services)
    : TerminalFamily(context, nullptr, services->passwordManager(),
                     [services](PortMonitorService::Callbacks callbacks) {
                         return services->makePortMonitor(std::move(callbacks));
                     }) {
    services_ = std::move(services);
}

TerminalFamily::TerminalFamily(DaemonContext& context, std::shared_ptr<TerminalSessionManager> sessions,
                               std::shared_ptr<SudoPasswordManager> sudo, MakePortMonitor makePortMonitor)
    : context_(context),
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
        return sendOnMainActor(weak, std::move(packet), std::move(clientId));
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

asio::awaitable<void> TerminalFamily::onStart() {
    createPortMonitor();
    co_return;
}

asio::awaitable<void> TerminalFamily::onStopping() {
    if (auto monitor = book_.portMonitor) co_await monitor->shutdownAll();
}

asio::awaitable<void> TerminalFamily::handleDevServerStart(std::string clientId, WSPacket packet) {
    auto path = packet.ownedValue("path");
    auto command = packet.ownedValue("command");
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
                                         packet.ownedValue("streamUrl"));
}

asio::awaitable<void> TerminalFamily::handleDevServerStop(std::string clientId, WSPacket packet) {
    auto path = packet.ownedValue("path");
    if (!path) co_return;
    if (auto monitor = book_.portMonitor)
        co_await monitor->devServerStop(clientId, packet.id(), context_.expandTilde(*path));
}

asio::awaitable<void> TerminalFamily::handleDevServerStatus(std::string clientId, WSPacket packet) {
    auto path = packet.ownedValue("path");
    if (!path) co_return;
    if (auto monitor = book_.portMonitor)
        co_await monitor->devServerStatus(clientId, packet.id(), context_.expandTilde(*path),
                                          packet.ownedValue("streamUrl"));
}

asio::awaitable<void> TerminalFamily::handleProxyDetectPorts(std::string clientId, WSPacket packet) {
    auto path = packet.ownedValue("path");
    if (!path) co_return;
    if (auto monitor = book_.portMonitor)
        co_await monitor->detectPorts(clientId, packet.id(), context_.expandTilde(*path));
}

asio::awaitable<void> TerminalFamily::handleTerminalInterrupt(WSPacket packet) {
    auto id = packet.ownedValue("sessionId");
    if (!id) co_return;
    if (services_) {
        auto op = services_->registry()->interrupt(*id);
        co_await std::move(op);
    } else {
        auto op = sessions_->interruptShellSession(*id);
        co_await std::move(op);
    }
}

// ---- Shells ----

void TerminalFamily::installCallbacks(TerminalSession& session) {
    auto weak = context_.weakContext();
    std::weak_ptr<SudoPasswordManager> weakSudo = sudo_;
    std::weak_ptr<ShellSessionRegistry> weakRegistry = services_->registry();
    auto actor = context_.actorExecutor();
    std::string id = session.id();
    // The chunk's receipt rides with its packet to the phone's socket: the
    // shell is read only as fast as the phone takes its output.
    session.setOnPacedOutput([weak, weakSudo, actor, id](std::string_view text, SendReceipt receipt) {
        auto context = weak.lock();
        if (!context) return;
        std::string chunk(text);
        // The prompt watcher's look at the chunk counts as holding it too.
        if (auto sudo = weakSudo.lock())
            asio::co_spawn(actor, sudo->handleTerminalOutput(id, chunk), [receipt](std::exception_ptr) {});
        context->post([weak, id, chunk = std::move(chunk), receipt = std::move(receipt)]() mutable {
            if (auto c = weak.lock())
                c->sendPacedToLastActiveClient(
                    WSPacket(WSAction::terminalOutput, WSPacket::Payload{{"sessionId", id}, {"output", chunk}}),
                    std::move(receipt));
        });
    });
    session.setOnPromptReady([weak, id] {
        auto context = weak.lock();
        if (!context) return;
        context->post([weak, id] {
            if (auto c = weak.lock())
                c->sendToLastActiveClient(
                    WSPacket(WSAction::terminalPromptReady, WSPacket::Payload{{"sessionId", id}}));
        });
    });
    // A shell that ends by itself is forgotten and the phone told, so later
    // input does not vanish into a dead pipe.
    session.setOnExit([weak, weakRegistry, actor, id](const ExitStatus&) {
        if (auto registry = weakRegistry.lock())
            asio::co_spawn(
                actor, [registry, id]() -> asio::awaitable<void> { co_await registry->remove(id); }, asio::detached);
        auto context = weak.lock();
        if (!context) return;
        context->post([weak, id] {
            auto c = weak.lock();
            if (!c) return;
            c->log("terminal: shell of session " + id + " exited");
            c->sendToLastActiveClient(WSPacket(WSAction::terminalClose, WSPacket::Payload{{"sessionId", id}}));
        });
    });
}

asio::awaitable<void> TerminalFamily::handleTerminalCreate(std::string clientId, WSPacket packet) {
    if (!services_) co_return;
    std::optional<std::string> directory;
    if (auto path = packet.value("path")) directory = context_.expandTilde(*path);
    std::string id = newUuidText();
    auto registry = services_->registry();
    auto creating = outcomeOf([&] { return registry->create(id, directory); });
    auto created = co_await std::move(creating);
    if (created.failure) {
        context_.send(reply(WSAction::error, {{"message", *created.failure}}, packet), clientId);
        co_return;
    }
    std::function<void(TerminalSession&)> install = [this](TerminalSession& session) { installCallbacks(session); };
    auto op = registry->withSession(id, std::move(install));
    co_await std::move(op);
    context_.send(reply(WSAction::terminalCreate, {{"sessionId", id}}, packet), clientId);
}

asio::awaitable<void> TerminalFamily::handleTerminalInput(std::string clientId, WSPacket packet) {
    if (!services_) co_return;
    auto id = packet.ownedValue("sessionId");
    auto input = packet.ownedValue("input");
    if (!id || !input) co_return;
    auto prepare = sudo_->prepareCommand(std::move(*input), std::string());
    auto prepared = co_await std::move(prepare);
    if (!prepared) {
        context_.log("terminalInput: sudo password cancelled");
        context_.send(reply(WSAction::sudoResult, {{"sessionId", *id}, {"status", "cancelled"}}, packet), clientId);
        co_return;
    }
    std::optional<std::string> privateInput;
    if (prepared->password) {
        privateInput = std::move(*prepared->password);
        wipeSecret(*prepared->password);
        *privateInput += '\n';
    }
    auto op = services_->registry()->send(*id, std::move(prepared->command), std::move(privateInput));
    co_await std::move(op);
}

asio::awaitable<void> TerminalFamily::handleTerminalClose(std::string clientId, WSPacket packet) {
    auto id = packet.ownedValue("sessionId");
    if (!id || !services_) co_return;
    auto registry = services_->registry();
    std::function<void(TerminalSession&)> end = [](TerminalSession& session) { session.terminateProcessGroup(); };
    auto ended = registry->withSession(*id, std::move(end));
    co_await std::move(ended);
    auto removed = registry->remove(*id);
    co_await std::move(removed);
    context_.send(reply(WSAction::terminalClose, {{"sessionId", *id}}, packet), clientId);
}

asio::awaitable<void> TerminalFamily::handleTerminalComplete(std::string clientId, WSPacket packet) {
    if (!services_) co_return;
    auto partial = packet.ownedValue("partial");
    auto path = packet.ownedValue("path");
    std::string completions = "[]";
    if (partial && path) {
        auto op = services_->completion().completionsJson(std::move(*partial), context_.expandTilde(*path));
        completions = co_await std::move(op);
    }
    context_.send(reply(WSAction::terminalCompleteResult, {{"completions", completions}}, packet), clientId);
}

// ---- Sudo ----

asio::awaitable<void> TerminalFamily::handleSudoRequest(std::string clientId, WSPacket packet) {
    if (!services_) co_return;
    auto command = packet.value("command");
    if (!command) {
        context_.send(reply(WSAction::error, {{"message", "Missing command for sudo"}}, packet), clientId);
        co_return;
    }
    std::string reason = packet.ownedValue("reason").value_or("Un comando requiere permisos de administrador:\nsudo " +
                                                              std::string(*command));
    std::optional<SudoRunResult> result;
    std::optional<std::string> failure;
    bool cancelled = false;
    try {
        auto op = services_->broker()->runWithSudo(std::string(*command), std::move(reason));
        result = co_await std::move(op);
    } catch (const SudoError& e) {
        if (e.kind() == SudoError::Kind::cancelled)
            cancelled = true;
        else
            failure = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (cancelled) {
        context_.send(reply(WSAction::sudoResult, {{"status", "cancelled"}}, packet), clientId);
    } else if (failure) {
        context_.send(reply(WSAction::error, {{"message", "Sudo failed: " + *failure}}, packet), clientId);
    } else {
        context_.send(reply(WSAction::sudoResult,
                            {{"output", firstCharacters(result->output, 4000)},
                             {"exitCode", std::to_string(result->exitCode)},
                             {"status", result->exitCode == 0 ? "success" : "failed"}},
                            packet),
                      clientId);
    }
}

// ---- Developer tools and loopback requests ----

asio::awaitable<void> TerminalFamily::handleDevtoolsSystemResources(std::string clientId, WSPacket packet) {
    if (!services_) co_return;
    auto op = services_->devTools().systemResources(std::move(packet));
    auto answer = co_await std::move(op);
    context_.send(answer, clientId);
}

asio::awaitable<void> TerminalFamily::handleDevtoolsProcessList(std::string clientId, WSPacket packet) {
    if (!services_) co_return;
    auto op = services_->devTools().processList(std::move(packet));
    auto answer = co_await std::move(op);
    if (answer) context_.send(*answer, clientId);
}

asio::awaitable<void> TerminalFamily::handleDevtoolsProcessKill(std::string clientId, WSPacket packet) {
    if (!services_) co_return;
    auto op = services_->devTools().processKill(std::move(packet));
    auto answer = co_await std::move(op);
    context_.send(answer, clientId);
}

asio::awaitable<void> TerminalFamily::handleDevtoolsPortsList(std::string clientId, WSPacket packet) {
    if (!services_) co_return;
    auto op = services_->devTools().portsList(std::move(packet));
    auto answer = co_await std::move(op);
    if (answer) context_.send(*answer, clientId);
}

asio::awaitable<void> TerminalFamily::handleDevtoolsHttpRequest(std::string clientId, WSPacket packet) {
    if (!services_) co_return;
    auto op = services_->loopbackHttp().devtoolsHttpRequest(std::move(packet));
    auto answer = co_await std::move(op);
    context_.send(answer, clientId);
}

asio::awaitable<void> TerminalFamily::handleProxyRequest(std::string clientId, WSPacket packet) {
    if (!services_) co_return;
    LogCallback log = [weak = context_.weakContext()](std::string text) {
        if (auto context = weak.lock()) context->postLog(std::move(text));
    };
    auto op = services_->loopbackHttp().proxyRequest(std::move(packet), std::move(log));
    auto answer = co_await std::move(op);
    if (answer) context_.send(*answer, clientId);
}

// Input to one shell keeps its order; an interrupt must not wait behind the
// command it interrupts.
PacketRoutes TerminalFamily::routes() {
    using enum WSAction;
    return {
        PacketRoute::awaits(terminalCreate, handledBy(this, &TerminalFamily::handleTerminalCreate)),
        PacketRoute::awaits(terminalInput, handledBy(this, &TerminalFamily::handleTerminalInput))
            .inOrderOf("shell", "sessionId"),
        PacketRoute::awaits(terminalClose, handledBy(this, &TerminalFamily::handleTerminalClose)),
        PacketRoute::awaits(terminalComplete, handledBy(this, &TerminalFamily::handleTerminalComplete)),
        PacketRoute::awaits(sudoRequest, handledBy(this, &TerminalFamily::handleSudoRequest)),
        PacketRoute::awaits(proxyRequest, handledBy(this, &TerminalFamily::handleProxyRequest)),
        PacketRoute::awaits(processList, handledBy(this, &TerminalFamily::handleDevtoolsProcessList)),
        PacketRoute::awaits(processKill, handledBy(this, &TerminalFamily::handleDevtoolsProcessKill)),
        PacketRoute::awaits(portsList, handledBy(this, &TerminalFamily::handleDevtoolsPortsList)),
        PacketRoute::awaits(httpRequest, handledBy(this, &TerminalFamily::handleDevtoolsHttpRequest)),
        PacketRoute::awaits(systemResources, handledBy(this, &TerminalFamily::handleDevtoolsSystemResources)),
        PacketRoute::awaits(devServerStart, handledBy(this, &TerminalFamily::handleDevServerStart)),
        PacketRoute::awaits(devServerStop, handledBy(this, &TerminalFamily::handleDevServerStop)),
        PacketRoute::awaits(devServerStatus, handledBy(this, &TerminalFamily::handleDevServerStatus)),
        PacketRoute::awaits(proxyDetectPorts, handledBy(this, &TerminalFamily::handleProxyDetectPorts)),
        PacketRoute::awaits(terminalInterrupt, handledBy(this, &TerminalFamily::handleTerminalInterrupt))
            .skippingQueue(),
    };
}

}  // namespace bexil::terminal
