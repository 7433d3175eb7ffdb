#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

namespace bexil::testing {

// How many times longer than on a quiet machine a wait may take here:
// scripts/test sets BEXIL_TEST_TIME_SCALE from the machine's cores and load;
// without it the factor is 1. Read once per process.
inline double timeScale() {
    static const double scale = [] {
        const char* text = std::getenv("BEXIL_TEST_TIME_SCALE");
        double value = text ? std::strtod(text, nullptr) : 1.0;
        if (!(value >= 1.0)) return 1.0;
        return value > 50.0 ? 50.0 : value;
    }();
    return scale;
}

// Every bound of a test that must be a time goes through here: the limit a
// quiet machine needs, stretched by the machine's factor. Tests wait for the
// event and use the bound only to give up.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> bound) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double, std::milli>(bound) *
                                                                 timeScale());
}

// Checks `done` every `every` until it holds or `limit` passes, and once
// more at the end, so a condition met during the last pause still counts.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = scaled(std::chrono::seconds(5)),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(every);
    }
    return done();
}

}  // namespace bexil::testing
