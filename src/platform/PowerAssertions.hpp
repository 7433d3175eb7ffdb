#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bexil {

enum class PowerAssertionType : std::uint8_t {
    // Keeps the display from sleeping while the user is idle.
    preventUserIdleDisplaySleep,
    // Keeps the system from sleeping.
    preventSystemSleep,
};

// "PreventUserIdleDisplaySleep", "PreventSystemSleep".
std::string_view rawValue(PowerAssertionType type) noexcept;

// The name both of the daemon's assertions carry.
inline constexpr std::string_view kSleepPreventionReason = "Bexil is streaming the screen to remote clients";

// The code of an assertion that nothing on this machine could hold (no power
// service answers): it is not taken.
inline constexpr int kNoPowerService = -ENOSYS;

// The outcome of taking an assertion: `code` 0 and a non-zero `id` on
// success; otherwise a platform result code (a negative errno on Linux, or
// kNoPowerService) and the id 0.
struct PowerAssertionResult {
    int code = 0;
    std::uint32_t id = 0;

    bool succeeded() const noexcept { return code == 0 && id != 0; }
};

struct HeldPowerAssertion {
    std::uint32_t id = 0;
    PowerAssertionType type = PowerAssertionType::preventSystemSleep;
    std::string name;
};

// Assertions that keep the machine awake. Each one is taken at full level and
// held until released; ids are never 0. One owner calls it (the main actor).
class PowerAssertions {
public:
    virtual ~PowerAssertions() = default;

    virtual PowerAssertionResult create(PowerAssertionType type, std::string_view name) = 0;
    // True when `id` was held and is now released.
    virtual bool release(std::uint32_t id) = 0;
    // What is held now, in the order it was taken.
    virtual std::vector<HeldPowerAssertion> held() const = 0;
};

}  // namespace bexil
