#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "daemon/mobile/ShellAppRunner.hpp"

namespace bexil::mobile {

// Runs a Flutter project on the simulator through "flutter run" and reports
// its progress; a stop asks the tool to quit before any signal.
class FlutterAppRunner {
public:
    FlutterAppRunner(const MobileTools& tools, SendPacket sendPacket, LogCallback logMessage);

    boost::asio::awaitable<void> run(std::string clientId, std::string requestId, std::string path,
                                     std::string simulatorUDID);

    EnvironmentMap buildEnvironment() const;
    static bool isAppReady(std::string_view line);
    static std::pair<std::string, int> progressPhase(std::string_view line);
    static std::string commandLine(std::string_view simulatorUDID);

private:
    std::shared_ptr<ShellAppRunner> core_;
};

}  // namespace bexil::mobile
