#include "daemon/terminal/TerminalServices.hpp"

#include "daemon/terminal/DevServerManager.hpp"

namespace bexil::terminal {
namespace asio = boost::asio;

namespace {

// The broker behind the core's narrow view: answers to prompts seen in a
// session's output go through that session's writer.
class BrokerPasswordManager final : public SudoPasswordManager {
public:
    BrokerPasswordManager(std::shared_ptr<SudoPasswordBroker> broker,
                          std::function<SudoPasswordBroker::PasswordWriter(std::string)> writerFor)
        : broker_(std::move(broker)), writerFor_(std::move(writerFor)) {}

    asio::awaitable<void> setSendPacket(SendPacket sendPacket) override {
        auto op = broker_->setSendPacket(std::move(sendPacket));
        co_await std::move(op);
    }
    asio::awaitable<void> handleResponse(WSPacket packet) override {
        auto op = broker_->handleResponse(std::move(packet));
        co_await std::move(op);
    }
    asio::awaitable<std::optional<PreparedCommand>> prepareCommand(std::string command,
                                                                   std::string workspaceFolder) override {
        std::optional<std::string> folder;
        if (!workspaceFolder.empty()) folder = std::move(workspaceFolder);
        auto op = broker_->prepareCommand(std::move(command), std::move(folder));
        co_return co_await std::move(op);
    }
    asio::awaitable<void> handleTerminalOutput(std::string sessionId, std::string output) override {
        auto writer = writerFor_(sessionId);
        auto op = broker_->handleTerminalOutput(std::move(sessionId), std::move(output), std::move(writer));
        co_await std::move(op);
    }

private:
    std::shared_ptr<SudoPasswordBroker> broker_;
    std::function<SudoPasswordBroker::PasswordWriter(std::string)> writerFor_;
};

}  // namespace

std::shared_ptr<TerminalServices> TerminalServices::create(Platform platform) {
    std::shared_ptr<TerminalServices> services(new TerminalServices(std::move(platform)));
    std::weak_ptr<TerminalServices> weak = services;
    services->passwordManager_ =
        std::make_shared<BrokerPasswordManager>(services->broker_, [weak](std::string sessionId) {
            if (auto self = weak.lock()) return self->writerFor(std::move(sessionId));
            SudoPasswordBroker::PasswordWriter none = [](std::string password) -> asio::awaitable<void> {
                wipeSecret(password);
                co_return;
            };
            return none;
        });
    return services;
}

TerminalServices::TerminalServices(Platform platform) : platform_(std::move(platform)) {
    Clock& clock = *platform_.clock;
    TerminalSession::Services shells{*platform_.launcher, *platform_.privateInputs, platform_.environment,
                                     platform_.executor,  platform_.shell,          &clock};
    registry_ = std::make_shared<ShellSessionRegistry>(platform_.executor, std::move(shells));
    broker_ = SudoPasswordBroker::create(platform_.executor, clock, *platform_.launcher, platform_.environment,
                                         platform_.sudo);
    completion_ = std::make_unique<TabCompletion>(*platform_.launcher, clock, platform_.environment, platform_.bash);
    DevToolsService::Services tools{*platform_.launcher, *platform_.processes,
                                    *platform_.host,     clock,
                                    platform_.tools,     platform_.environment.homeDirectory,
                                    platform_.ps};
    devTools_ = std::make_unique<DevToolsService>(std::move(tools));
    loopbackHttp_ = std::make_unique<LoopbackHttpRunner>(platform_.executor, clock);
    scanner_ = std::make_unique<ListeningPortScanner>(*platform_.launcher, clock, *platform_.processes, *platform_.http,
                                                      platform_.tools, platform_.listeningSockets.get(),
                                                      platform_.blockingExecutor);
}

std::shared_ptr<PortMonitorService> TerminalServices::makePortMonitor(PortMonitorService::Callbacks callbacks) {
    DevServerManager::Services services{platform_.executor,   *registry_,       *scanner_,
                                        *platform_.processes, *platform_.clock, platform_.openUrl};
    return DevServerManager::create(std::move(services), std::move(callbacks));
}

SudoPasswordBroker::PasswordWriter TerminalServices::writerFor(std::string sessionId) {
    std::weak_ptr<TerminalServices> weak = weak_from_this();
    return [weak, sessionId = std::move(sessionId)](std::string password) -> asio::awaitable<void> {
        auto self = weak.lock();
        if (!self) {
            wipeSecret(password);
            co_return;
        }
        auto op = self->writePassword(sessionId, std::move(password));
        co_await std::move(op);
    };
}

asio::awaitable<void> TerminalServices::writePassword(std::string sessionId, std::string password) {
    std::string line = std::move(password);
    wipeSecret(password);
    line += '\n';
    auto waits = platform_.sudoWaitsOnShellInput;
    // Checked on the registry's strand, right before the write, so the sudo
    // seen waiting is the one that reads the line.
    std::function<void(TerminalSession&)> action = [&line, waits](TerminalSession& session) {
        if (waits && waits(session.pid())) session.writeRawInput(line);
    };
    auto op = registry_->withSession(std::move(sessionId), std::move(action));
    co_await std::move(op);
    wipeSecret(line);
}

}  // namespace bexil::terminal
