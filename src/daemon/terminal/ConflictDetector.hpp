#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace bexil::terminal {

// Notices that a dev server failed because another process holds its port or
// runs already, and picks that process's PID out of the text.
struct ConflictDetector {
    std::optional<std::int32_t> conflictPID;

    void feed(std::string_view chunk);
};

}  // namespace bexil::terminal
