#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/DesktopOpener.hpp"
#include "platform/ProcessLauncher.hpp"
#include "shared/util/LogCallback.hpp"

namespace bexil::stream {

// Opening what a stream needs on screen: a web address in the default
// browser (http and https only), the application of a project's stack, and
// a booted simulator device for a mobile project. Main actor; reports only
// through the debug log.
class DesktopApps {
public:
    struct ToolOutput {
        bool started = false;
        // Why the tool could not start.
        std::string error;
        std::string standardOutput;
        int exitStatus = 0;
    };
    // Runs a tool with a fixed argv to its end (standard error discarded).
    using RunTool = std::function<boost::asio::awaitable<ToolOutput>(std::vector<std::string> argv)>;

    static constexpr const char* kSimulatorTool = "/usr/bin/xcrun";

    DesktopApps(std::shared_ptr<DesktopOpener> opener, RunTool runTool, LogCallback log);

    boost::asio::awaitable<void> openBrowserToUrl(std::string url);
    boost::asio::awaitable<void> openAppForStack(std::string stack);
    boost::asio::awaitable<void> bootSimulatorForStream();

    // A tool runner on `launcher`, with the daemon's own environment.
    static RunTool launcherToolRunner(std::shared_ptr<ProcessLauncher> launcher, boost::asio::any_io_executor executor);

private:
    std::shared_ptr<DesktopOpener> opener_;
    RunTool runTool_;
    LogCallback log_;
};

}  // namespace bexil::stream
