#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/core/families/SudoPasswordManager.hpp"
#include "daemon/terminal/DevToolsService.hpp"
#include "daemon/terminal/ListeningPortScanner.hpp"
#include "daemon/terminal/LoopbackHttpRunner.hpp"
#include "daemon/terminal/PortMonitorService.hpp"
#include "daemon/sessions/ShellSessionRegistry.hpp"
#include "daemon/terminal/SudoPasswordBroker.hpp"
#include "daemon/terminal/TabCompletion.hpp"
#include "platform/Clock.hpp"
#include "platform/HostEnvironment.hpp"
#include "platform/HostStatistics.hpp"
#include "platform/HttpClient.hpp"
#include "platform/PrivateInput.hpp"
#include "platform/ProcessControl.hpp"
#include "platform/ProcessLauncher.hpp"
#include "platform/SudoAskpass.hpp"
#include "platform/ToolPaths.hpp"

namespace bexil::terminal {

// Everything the shell, sudo, dev-server and developer-tool requests work
// with, made once per daemon object and shared with the services that keep
// sessions in the same registry.
class TerminalServices : public std::enable_shared_from_this<TerminalServices> {
public:
    struct Platform {
        std::shared_ptr<ProcessLauncher> launcher;
        std::shared_ptr<ProcessControl> processes;
        std::shared_ptr<HostStatistics> host;
        std::shared_ptr<PrivateInputFactory> privateInputs;
        std::shared_ptr<HttpClient> http;
        // The port scan's source; lsof alone without one.
        std::shared_ptr<ListeningSocketTable> listeningSockets;
        // Where the port scan reads the socket tables; inline without one.
        boost::asio::any_io_executor blockingExecutor;
        // Opens the channel the shells' sudo asks for its password on;
        // none: sudo without a terminal gives up.
        std::function<std::shared_ptr<SudoAskpass>(SudoAskpass::Handler, SudoAskpass::Forget)> startAskpass;
        Clock* clock = nullptr;
        // The actors (registry, broker, dev servers) and the shells' readers.
        boost::asio::any_io_executor executor;
        HostEnvironment environment;
        ToolPaths tools;
        std::string shell = "/bin/zsh";
        std::string bash = "/bin/bash";
        std::string ps = "/bin/ps";
        SudoPasswordBroker::Options sudo;
        // Opens an http or https URL in the default browser.
        std::function<void(std::string url)> openUrl;
    };

    static std::shared_ptr<TerminalServices> create(Platform platform);

    const std::shared_ptr<ShellSessionRegistry>& registry() const { return registry_; }
    const std::shared_ptr<SudoPasswordBroker>& broker() const { return broker_; }
    // The broker as the daemon core sees it.
    const std::shared_ptr<SudoPasswordManager>& passwordManager() const { return passwordManager_; }
    TabCompletion& completion() { return *completion_; }
    DevToolsService& devTools() { return *devTools_; }
    LoopbackHttpRunner& loopbackHttp() { return *loopbackHttp_; }

    // A start's dev-server service over the shared registry.
    std::shared_ptr<PortMonitorService> makePortMonitor(PortMonitorService::Callbacks callbacks);

    // The password for the system's sudo asking below one of the shells:
    // the one its prepared command left, else the broker's.
    boost::asio::awaitable<std::optional<std::string>> answerSudo(SudoAsking asking);
    // A sudo prompt in the session's output: the phone answers the system's
    // sudo of that shell that reads its password from the shell's input,
    // while what the phone types meanwhile waits.
    boost::asio::awaitable<void> answerShellPrompt(std::string sessionId);

    ~TerminalServices();

private:
    explicit TerminalServices(Platform platform);

    Platform platform_;
    std::shared_ptr<ShellSessionRegistry> registry_;
    std::shared_ptr<SudoPasswordBroker> broker_;
    std::shared_ptr<SudoPasswordManager> passwordManager_;
    std::unique_ptr<TabCompletion> completion_;
    std::unique_ptr<DevToolsService> devTools_;
    std::unique_ptr<LoopbackHttpRunner> loopbackHttp_;
    std::unique_ptr<ListeningPortScanner> scanner_;
    std::shared_ptr<SudoAskpass::Handler> askpassHandler_;
    std::shared_ptr<SudoAskpass> askpass_;
    std::vector<int> sudoPidsAnswered_;           // on the registry's strand
    std::set<std::string> promptsBeingAnswered_;  // on the registry's strand
};

}  // namespace bexil::terminal
