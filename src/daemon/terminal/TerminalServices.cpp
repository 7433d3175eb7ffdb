#include "daemon/terminal/TerminalServices.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "daemon/terminal/DevServerManager.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil::terminal {
namespace asio = boost::asio;

namespace {

// The broker behind the core's narrow view; a sudo prompt in a shell's
// output is answered by the services, which know the shells.
class BrokerPasswordManager final : public SudoPasswordManager {
public:
    BrokerPasswordManager(std::shared_ptr<SudoPasswordBroker> broker, std::weak_ptr<TerminalServices> services,
                          asio::any_io_executor executor)
        : broker_(std::move(broker)), services_(std::move(services)), executor_(std::move(executor)) {}

    asio::awaitable<void> setSendPacket(SendPacket sendPacket) override {
        auto op = broker_->setSendPacket(std::move(sendPacket));
        co_await std::move(op);
    }
    asio::awaitable<void> handleResponse(WSPacket packet) override {
        auto op = broker_->handleResponse(std::move(packet));
        co_await std::move(op);
    }
    asio::awaitable<std::optional<PreparedCommand>> prepareCommand(std::string command, std::string) override {
        auto op = broker_->prepareCommand(std::move(command));
        co_return co_await std::move(op);
    }
    asio::awaitable<void> handleTerminalOutput(std::string sessionId, std::string output) override {
        // The answer takes as long as the phone does: it goes on in a task
        // of its own, and the look at the chunk ends here.
        if (SudoPasswordBroker::holdsPrompt(output))
            if (auto services = services_.lock())
                asio::co_spawn(
                    executor_,
                    [services, sessionId]() -> asio::awaitable<void> {
                        auto answering = services->answerShellPrompt(sessionId);
                        co_await std::move(answering);
                    },
                    asio::detached);
        auto op = broker_->handleTerminalOutput(std::move(sessionId), std::move(output));
        co_await std::move(op);
    }

private:
    std::shared_ptr<SudoPasswordBroker> broker_;
    std::weak_ptr<TerminalServices> services_;
    asio::any_io_executor executor_;
};

}  // namespace

std::shared_ptr<TerminalServices> TerminalServices::create(Platform platform) {
    std::shared_ptr<TerminalServices> services(new TerminalServices(std::move(platform)));
    services->passwordManager_ =
        std::make_shared<BrokerPasswordManager>(services->broker_, services, services->platform_.executor);
    std::weak_ptr<TerminalServices> weak = services;
    *services->askpassHandler_ = [weak](SudoAsking asking) -> asio::awaitable<std::optional<std::string>> {
        auto self = weak.lock();
        if (!self) co_return std::nullopt;
        auto op = self->answerSudo(std::move(asking));
        co_return co_await std::move(op);
    };
    return services;
}

TerminalServices::~TerminalServices() {
    if (askpass_) askpass_->close();
}

TerminalServices::TerminalServices(Platform platform) : platform_(std::move(platform)) {
    Clock& clock = *platform_.clock;
    askpassHandler_ = std::make_shared<SudoAskpass::Handler>();
    broker_ = SudoPasswordBroker::create(platform_.executor, clock, *platform_.launcher, platform_.environment,
                                         platform_.sudo);
    if (platform_.startAskpass) {
        // The handler is set once the services exist; asks before then go
        // unanswered.
        auto handler = askpassHandler_;
        std::weak_ptr<SudoPasswordBroker> forgetting = broker_;
        askpass_ = platform_.startAskpass(
            [handler](SudoAsking asking) -> asio::awaitable<std::optional<std::string>> {
                if (!*handler) co_return std::nullopt;
                auto op = (*handler)(std::move(asking));
                co_return co_await std::move(op);
            },
            [forgetting]() -> asio::awaitable<void> {
                // The user's "sudo -k": no cached password outlives it.
                auto broker = forgetting.lock();
                if (!broker) co_return;
                auto clearing = broker->clearCache();
                co_await std::move(clearing);
            });
    }
    TerminalSession::Services shells{*platform_.launcher,
                                     *platform_.privateInputs,
                                     platform_.environment,
                                     platform_.executor,
                                     platform_.shell,
                                     &clock,
                                     askpass_};
    registry_ = std::make_shared<ShellSessionRegistry>(platform_.executor, std::move(shells));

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

asio::awaitable<std::optional<std::string>> TerminalServices::answerSudo(SudoAsking asking) {
    // sudo asks again only after a wrong answer.
    auto answer = std::make_shared<std::optional<std::string>>();
    auto askedBefore = std::make_shared<bool>(false);
    std::function<void(TerminalSession&)> take = [this, answer, askedBefore,
                                                  pid = asking.sudoPid](TerminalSession& session) {
        *askedBefore = std::find(sudoPidsAnswered_.begin(), sudoPidsAnswered_.end(), pid) != sudoPidsAnswered_.end();
        if (!*askedBefore) {
            if (sudoPidsAnswered_.size() >= 64) sudoPidsAnswered_.erase(sudoPidsAnswered_.begin());
            sudoPidsAnswered_.push_back(pid);
        }
        *answer = session.takeSudoAnswer();
    };
    auto find = registry_->withShellAmong(std::move(asking.ancestors), std::move(take));
    // A sudo outside every session's shell acts for none of them.
    if (!co_await std::move(find)) co_return std::nullopt;
    if (*answer && !*askedBefore) co_return std::move(*answer);
    if (*answer) wipeSecret(**answer);
    auto op = broker_->answerSudo(*askedBefore);
    co_return co_await std::move(op);
}

asio::awaitable<void> TerminalServices::answerShellPrompt(std::string sessionId) {
    auto registry = registry_;
    auto shell = std::make_shared<int>(0);
    // One prompt of a session is answered at a time.
    std::function<void(TerminalSession&)> look = [this, shell, sessionId](TerminalSession& session) {
        if (promptsBeingAnswered_.insert(sessionId).second) *shell = session.pid();
    };
    auto looking = registry->withSession(sessionId, std::move(look));
    co_await std::move(looking);
    if (*shell <= 0) co_return;
    auto done = [this, registry, sessionId]() -> asio::awaitable<void> {
        auto forgetting = runOn(registry->executor(), [this, sessionId]() -> asio::awaitable<void> {
            promptsBeingAnswered_.erase(sessionId);
            co_return;
        });
        co_await std::move(forgetting);
    };
    // A prompt text proves nothing: only the system's sudo of this shell,
    // waiting on the shell's input, is answered.
    const std::string sudoPath = platform_.sudo.sudoPath;
    auto sudoPid = findSudoReadingInput(*shell, sudoPath);
    if (!sudoPid) {
        co_await done();
        co_return;
    }
    auto askedBefore = std::make_shared<bool>(false);
    std::function<void(TerminalSession&)> hold = [this, askedBefore, pid = *sudoPid](TerminalSession& session) {
        session.holdInput();
        *askedBefore = std::find(sudoPidsAnswered_.begin(), sudoPidsAnswered_.end(), pid) != sudoPidsAnswered_.end();
        if (!*askedBefore) {
            if (sudoPidsAnswered_.size() >= 64) sudoPidsAnswered_.erase(sudoPidsAnswered_.begin());
            sudoPidsAnswered_.push_back(pid);
        }
    };
    auto holding = registry->withSession(sessionId, std::move(hold));
    if (!co_await std::move(holding)) {
        co_await done();
        co_return;
    }
    auto asking = broker_->answerSudo(*askedBefore);
    auto password = std::make_shared<std::optional<std::string>>(co_await std::move(asking));
    std::function<void(TerminalSession&)> answer = [this, password, shell = *shell, pid = *sudoPid,
                                                    sudoPath](TerminalSession& session) {
        if (*password && findSudoReadingInput(shell, sudoPath) == pid) {
            session.answerHeldInput(**password + "\n");
        } else if (!*password) {
            // Declined: sudo's read gives up as at a typed interrupt, so
            // what waited is not taken for a password.
            session.interrupt();
        }
        session.releaseInput();
        promptsBeingAnswered_.erase(session.id());
    };
    auto answering = registry->withSession(sessionId, std::move(answer));
    if (!co_await std::move(answering)) co_await done();
    if (*password) wipeSecret(**password);
}

}  // namespace bexil::terminal
