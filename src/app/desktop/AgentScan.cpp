/*
 * Lists the detected agents with their paths and, where the program answers, its version.
 */
#include "app/desktop/AgentScan.hpp"

namespace bexil::desktop {

std::vector<AgentScanResult> scanAgents(agents::AgentDetector& detector, SystemLog& log) {
    std::vector<AgentScanResult> results;
    for (auto type : detector.detectAll()) {
        AgentScanResult result{type, std::nullopt, detector.findPath(type)};
        if (result.path) {
            auto probe = detector.runProcess(*result.path, {"--version"}, 5.0);
            // Without output the timeout is logged; status 1 or empty output just leaves the
            // version unset. The agent is listed either way.
            if (!probe.output)
                log.write(LogLevel::error, std::string(rawValue(type)) + " --version timed out");
            else if (probe.status == 0 && !probe.output->empty())
                result.version = *probe.output;
        }
        results.push_back(std::move(result));
    }
    return results;
}

}  // namespace bexil::desktop
