#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/mobile/ShellAppRunner.hpp"

namespace bexil::mobile {

// Runs an Expo or React Native project on the simulator through the Expo
// tool and reports its progress. A new run stops the previous one first.
class ExpoAppRunner {
public:
    ExpoAppRunner(const MobileTools& tools, SendPacket sendPacket, LogCallback logMessage);

    // Returns once the child has been launched or the run has failed.
    boost::asio::awaitable<void> run(std::string clientId, std::string requestId, std::string path,
                                     std::string simulatorUDID);

    static std::optional<std::string> validateProject(const std::string& path);
    EnvironmentMap buildEnvironment() const;
    static std::vector<std::string> nodeVersionBinFolders(const std::string& home);
    static bool isAppReady(std::string_view line);
    static std::pair<std::string, int> progressPhase(std::string_view line);
    // The tool's command line: never a download, only what the project has.
    static std::string commandLine(std::string_view simulatorUDID);

private:
    std::shared_ptr<ShellAppRunner> core_;
};

}  // namespace bexil::mobile
