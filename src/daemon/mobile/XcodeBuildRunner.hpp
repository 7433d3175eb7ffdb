#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/mobile/MobileTools.hpp"

namespace bexil::mobile {

struct BuildResult {
    std::string appBundlePath;
    std::string appBundleId;
    std::string derivedDataPath;
    bool success = true;
};

// Builds an app for the simulator with xcodebuild and finds what it made.
// Stateless: one runner serves any number of builds at once.
class XcodeBuildRunner {
public:
    class BuildError : public std::runtime_error {
    public:
        enum class Kind { noProjectFound, buildFailed };
        static BuildError noProjectFound(const std::string& path);
        static BuildError buildFailed(const std::string& message);
        Kind kind() const noexcept { return kind_; }

    private:
        BuildError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
        Kind kind_;
    };

    // Awaited before more output is read, so reports arrive one at a time,
    // in the order of the output. Called on the build's own strand.
    using ProgressCallback =
        std::function<boost::asio::awaitable<void>(std::string output, std::string phase, int percent)>;

    explicit XcodeBuildRunner(const MobileTools& tools);

    // Throws BuildError, or LaunchError when xcodebuild cannot start.
    boost::asio::awaitable<BuildResult> build(std::string workspacePath, std::string scheme, std::string configuration,
                                              std::string simulatorUDID, ProgressCallback progress) const;
    // App schemes, test and dependency schemes left out; never fails.
    boost::asio::awaitable<std::vector<std::string>> listSchemes(std::string folder) const;

    // The same folder for the same path during one run of the process.
    std::string derivedDataPath(const std::string& workspacePath) const;

    static std::optional<std::string> findProject(const std::string& folder);
    static std::optional<std::string> findApp(const std::string& derivedData, const std::string& configuration,
                                              const std::string& scheme);
    static std::optional<std::string> readBundleId(const std::string& appPath);
    static std::vector<std::string> filterSchemes(const std::vector<std::string>& schemes);
    // The "schemes" of xcodebuild's JSON listing; empty for anything else.
    static std::vector<std::string> schemesOfListing(std::string_view listingJson);

private:
    boost::asio::awaitable<std::vector<std::string>> schemesOf(std::string container, std::string folder) const;

    ProcessLauncher& launcher_;
    std::string xcrun_;
    EnvironmentMap environment_;
    std::string cacheFolder_;
    boost::asio::any_io_executor executor_;
};

}  // namespace bexil::mobile
