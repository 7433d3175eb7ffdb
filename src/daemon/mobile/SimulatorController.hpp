#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/Clock.hpp"
#include "platform/ProcessCommand.hpp"
#include "platform/ProcessLauncher.hpp"
#include "shared/protocol/SimulatorDevice.hpp"

namespace bexil::mobile {

// The one door to the simulator: every call asks simctl afresh and nothing
// is remembered between calls.
class SimulatorController {
public:
    class SimulatorError : public std::runtime_error {
    public:
        enum class Kind { bootFailed, installFailed, launchFailed };
        static SimulatorError bootFailed(const std::string& udid);
        static SimulatorError installFailed(const std::string& appPath);
        static SimulatorError launchFailed(const std::string& bundleId, const std::string& output);
        Kind kind() const noexcept { return kind_; }

    private:
        SimulatorError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
        Kind kind_;
    };

    // `xcrun` is the tool's path; children get `environment` as theirs.
    SimulatorController(ProcessLauncher& launcher, Clock& clock, std::string xcrun, EnvironmentMap environment);

    // The tool's standard output; nothing when it cannot start or exits non-zero.
    boost::asio::awaitable<std::optional<std::string>> runXcrun(std::vector<std::string> arguments) const;
    boost::asio::awaitable<std::optional<std::string>> bootedDevice() const;
    // Available iPhones on iOS runtimes, newest runtime version first.
    boost::asio::awaitable<std::vector<SimulatorDevice>> availableDevices() const;
    boost::asio::awaitable<void> bootIfNeeded(std::string udid) const;
    boost::asio::awaitable<void> install(std::string udid, std::string appPath) const;
    // Throws LaunchError when xcrun cannot start.
    boost::asio::awaitable<void> launch(std::string udid, std::string bundleId) const;

    // Pure parts of the listings, also used on their own.
    static std::optional<std::string> firstBootedUdid(std::string_view listingJson);
    static std::vector<SimulatorDevice> selectableDevices(std::string_view listingJson);
    // Orders runtime names by the numbers in them: iOS-18-0 after iOS-9-3.
    static bool runtimeVersionLess(std::string_view a, std::string_view b);

private:
    ProcessCommand command(std::vector<std::string> arguments) const;

    ProcessLauncher& launcher_;
    Clock& clock_;
    std::string xcrun_;
    EnvironmentMap environment_;
};

}  // namespace bexil::mobile
