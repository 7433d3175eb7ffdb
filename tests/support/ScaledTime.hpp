#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace bexil::testing {

// A bound that must be a time, stretched by BEXIL_TEST_TIME_SCALE (a factor,
// 1 when unset) for a slow or busy machine.
inline std::chrono::milliseconds scaled(std::chrono::milliseconds bound) {
    static const double factor = [] {
        const char* text = std::getenv("BEXIL_TEST_TIME_SCALE");
        double value = text ? std::atof(text) : 1.0;
        return value > 0 ? value : 1.0;
    }();
    return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(bound.count()) * factor));
}

}  // namespace bexil::testing
