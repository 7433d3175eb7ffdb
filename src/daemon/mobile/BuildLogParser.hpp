#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bexil::mobile {

// One progress report of a build: the line, the phase word, a percentage.
struct BuildProgress {
    std::string output;
    std::string phase;
    int percent = 0;
    bool operator==(const BuildProgress&) const = default;
};

// Turns xcodebuild's output into progress reports. The estimate of compile
// steps is fixed when compiling first shows, so no file count is needed up
// front. One parser per build.
class BuildLogParser {
public:
    // Appends the reports for one chunk of output. The chunk is split at line
    // feeds on its own: a line cut across two chunks counts as two pieces.
    void parseChunk(std::string_view chunk, std::vector<BuildProgress>& reports);
    // One piece, already free of line feeds.
    void parseLine(std::string_view piece, std::vector<BuildProgress>& reports);

    const std::string& phase() const noexcept { return phase_; }
    int compileCount() const noexcept { return compileCount_; }

private:
    int percent();

    std::string phase_ = "preparing";
    int compileCount_ = 0;
    int estimatedTotal_ = 0;
};

}  // namespace bexil::mobile
