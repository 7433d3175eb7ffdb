#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bexil::terminal {

// Decides from a dev server's output that it says it is up, and keeps what
// it printed.
struct ReadySignalDetector {
    // A server that runs for days must not grow the daemon without bound; the
    // newest output is what port detection reads.
    static constexpr std::size_t kMaxAccumulatedBytes = 1 << 20;

    bool isReady = false;
    std::string accumulatedOutput;

    void feed(std::string_view chunk);
};

}  // namespace bexil::terminal
