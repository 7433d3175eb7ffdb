#include "daemon/terminal/ReadySignalDetector.hpp"

#include <array>

namespace bexil::terminal {

namespace {

// Lower case already; the test ignores case.
constexpr std::array<std::string_view, 15> kReadyMarkers = {"ready on",
                                                            "ready in",
                                                            "started server on",
                                                            "listening on",
                                                            "localhost:",
                                                            "127.0.0.1:",
                                                            "compiled successfully",
                                                            "compiled client and server",
                                                            "webpack compiled",
                                                            "vite",
                                                            "local:",
                                                            "network:",
                                                            "\xE2\x9E\x9C",
                                                            "started at",
                                                            "running at"};

}  // namespace

void ReadySignalDetector::feed(std::string_view chunk) {
    accumulatedOutput.append(chunk);
    if (accumulatedOutput.size() > kMaxAccumulatedBytes) {
        std::size_t cut = accumulatedOutput.size() - kMaxAccumulatedBytes;
        // Never start inside a UTF-8 character.
        while (cut < accumulatedOutput.size() && (static_cast<unsigned char>(accumulatedOutput[cut]) & 0xC0) == 0x80)
            ++cut;
        accumulatedOutput.erase(0, cut);
    }
    if (isReady) return;
    std::string lower(chunk);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (auto marker : kReadyMarkers) {
        if (lower.find(marker) != std::string::npos) {
            isReady = true;
            return;
        }
    }
}

}  // namespace bexil::terminal
