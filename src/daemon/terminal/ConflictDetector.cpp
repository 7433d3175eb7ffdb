#include "daemon/terminal/ConflictDetector.hpp"

#include <array>
#include <charconv>
#include <string>

#include <re2/re2.h>

namespace bexil::terminal {

void ConflictDetector::feed(std::string_view chunk) {
    if (conflictPID) return;
    static constexpr std::array<std::string_view, 4> triggers = {"already running", "already in use", "EADDRINUSE",
                                                                 "PID"};
    bool triggered = false;
    for (auto t : triggers)
        if (chunk.find(t) != std::string_view::npos) triggered = true;
    if (!triggered) return;
    static const RE2 patterns[] = {RE2(R"((?i)PID:\s*(\d+))"), RE2(R"((?i)pid\s+(\d+))"), RE2(R"((?i)kill\s+(\d+))")};
    for (const auto& pattern : patterns) {
        std::string digits;
        if (!RE2::PartialMatch(re2::StringPiece(chunk.data(), chunk.size()), pattern, &digits)) continue;
        std::int32_t value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
            conflictPID = value;
            return;
        }
    }
}

}  // namespace bexil::terminal
