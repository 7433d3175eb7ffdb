#pragma once

#include <chrono>
#include <thread>

namespace bexil::testing {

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
