#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/agents/AgentPathFinder.hpp"
#include "platform/Clock.hpp"
#include "platform/HostEnvironment.hpp"
#include "platform/ProcessLauncher.hpp"
#include "platform/SystemLog.hpp"
#include "platform/ToolPaths.hpp"
#include "shared/protocol/AIEngineType.hpp"
#include "shared/util/OnceValue.hpp"

namespace bexil::agents {

// Finds the agent CLIs without asking the user: fixed install locations,
// then tool-manager bin folders, then `which` in the user's login shell.
// Every operation blocks its thread while it probes, so detection runs on
// the blocking pool (`detectAllOn`), never on the main actor. One instance
// lives in the composition root; its search PATH and tool-manager folders
// are worked out once, on first use.
class AgentDetector final : public AgentPathFinder {
public:
    struct ProbeResult {
        std::optional<std::string> output;  // none: not launched or timed out
        int status = 0;
    };

    AgentDetector(HostEnvironment host, ProcessLauncher& launcher, Clock& clock, SystemLog& log, ToolPaths tools = {});

    // The installed types in case order; custom never.
    std::vector<AIEngineType> detectAll();
    // Runs `detectAll` on `pool` and resumes the caller on its own executor.
    boost::asio::awaitable<std::vector<AIEngineType>> detectAllOn(boost::asio::any_io_executor pool);

    // The executable to launch for `type` (for copilot, the gh that has the
    // copilot extension).
    std::optional<std::string> findPath(AIEngineType type) override;

    // Runs a short probe: output is standard output, trimmed (empty when it
    // is not UTF-8). At the time-out the probe gets SIGTERM, and SIGKILL 1 s
    // later if it still runs.
    ProbeResult runProcess(const std::string& path, const std::vector<std::string>& arguments, double timeoutSeconds);

    std::vector<std::string> knownPaths(AIEngineType type);
    bool hasCopilotExtension(const std::string& ghPath);
    // Nothing, and no process, for a name with characters other than
    // letters, digits, "-" and "_".
    std::optional<std::string> resolveViaLoginShell(std::string_view name);
    // Every safe name the login shell's PATH holds, with its path, asked
    // of one login shell.
    std::map<std::string, std::string> resolveAllViaLoginShell(const std::vector<std::string>& names);
    // Names other than safe command names are not asked; nothing a value
    // holds is logged.
    EnvironmentMap loginShellVariables(const std::vector<std::string>& names) override;
    std::optional<std::string> detectionPath() override { return searchPath(); }
    std::map<std::string, std::string> whichInShell(const std::string& shell, const std::vector<std::string>& names);
    static bool isExecutable(const std::string& path);
    static bool isSafeCommandName(std::string_view name);

    // The home folder with a sandbox-container part cut off.
    std::string homeFolder() const;
    const std::string& searchPath();
    const std::vector<std::string>& toolManagerBinDirs();

private:
    std::optional<std::string> findKnownPath(AIEngineType type);
    // A path the login shell gave, when it is one to launch.
    std::optional<std::string> acceptResolved(AIEngineType type, std::optional<std::string> resolved);
    std::string loginShell();
    std::string buildSearchPath() const;
    std::vector<std::string> buildToolManagerBinDirs() const;
    std::vector<std::string> nodeBins(const std::string& home) const;
    static std::optional<std::string_view> commandName(AIEngineType type);

    const HostEnvironment host_;
    ProcessLauncher& launcher_;
    Clock& clock_;
    SystemLog& log_;
    const ToolPaths tools_;
    OnceValue<std::string> searchPath_;
    OnceValue<std::vector<std::string>> toolManagerBinDirs_;
};

}  // namespace bexil::agents
