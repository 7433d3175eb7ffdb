#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace bexil::testing {

// The suite's one scale factor for bounds that must be times: 1, or the
// number in BEXIL_TEST_TIME_SCALE on a machine slow enough to need more.
inline double timeScale() {
    const char* text = std::getenv("BEXIL_TEST_TIME_SCALE");
    double scale = text ? std::atof(text) : 1.0;
    return scale >= 1.0 ? scale : 1.0;
}

// `bound` stretched by the scale factor.
inline std::chrono::milliseconds scaled(std::chrono::milliseconds bound) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(bound.count()) * timeScale()));
}

// Checks `done` every `every` until it holds or `limit` passes, and once
// more at the end, so a condition met during the last pause still counts.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(every);
    }
    return done();
}

}  // namespace bexil::testing
