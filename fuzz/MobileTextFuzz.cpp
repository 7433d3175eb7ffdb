// The texts of the mobile build tools and dev servers: property lists (XML
// and binary), the build log, the app runners' output lines, and the
// ready-signal and port-conflict detectors over a dev server's output. The
// first byte picks the reader; the rest, cut at "|||", is the output in its
// chunks.
#include <string>
#include <vector>

#include "FuzzInput.hpp"
#include "daemon/mobile/AppRunnerText.hpp"
#include "daemon/mobile/BuildLogParser.hpp"
#include "daemon/mobile/PropertyListReader.hpp"
#include "daemon/terminal/ConflictDetector.hpp"
#include "daemon/terminal/ReadySignalDetector.hpp"
#include "shared/util/PropertyList.hpp"
#include "shared/util/ShellQuoting.hpp"

using namespace bexil;
using bexil::fuzz::require;

namespace {

void propertyLists(std::string_view bytes) {
    for (const auto& dictionary :
         {mobile::readPropertyList(bytes), mobile::readBinaryPropertyList(bytes), parsePropertyList(bytes)}) {
        if (!dictionary) continue;
        for (const auto& [key, value] : dictionary->entries) dictionary->text(key);
    }
}

void buildLog(const std::vector<std::string_view>& chunks) {
    mobile::BuildLogParser parser;
    std::vector<mobile::BuildProgress> reports;
    int last = 0;
    for (auto chunk : chunks) {
        parser.parseChunk(chunk, reports);
        for (const auto& report : reports) {
            require(report.percent >= 0 && report.percent <= 100);
            last = report.percent;
        }
        reports.clear();
    }
    (void)last;
}

void runnerLines(const std::vector<std::string_view>& chunks) {
    for (auto chunk : chunks) {
        for (const auto& line : mobile::outputLines(chunk)) {
            require(line.find('\n') == std::string::npos);
            mobile::anyOf(line, {"error", "Error:", "Reloaded"});
        }
        shellQuoted(chunk);
    }
}

void devServer(const std::vector<std::string_view>& chunks) {
    terminal::ReadySignalDetector ready;
    terminal::ConflictDetector conflict;
    for (auto chunk : chunks) {
        bool wasReady = ready.isReady;
        ready.feed(chunk);
        require(!wasReady || ready.isReady);
        require(ready.accumulatedOutput.size() <= terminal::ReadySignalDetector::kMaxAccumulatedBytes);
        conflict.feed(chunk);
        if (conflict.conflictPID) require(*conflict.conflictPID >= 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bexil::fuzz::FuzzInput input(data, size);
    auto selector = input.selector();
    auto chunks = input.pieces();
    switch (selector % 4) {
    case 0: propertyLists(input.rest()); break;
    case 1: buildLog(chunks); break;
    case 2: runnerLines(chunks); break;
    default: devServer(chunks); break;
    }
    return 0;
}
