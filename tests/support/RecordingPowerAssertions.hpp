#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/PowerAssertions.hpp"

namespace bexil {

// Power assertions that are only recorded: for tests, which can also make
// the creation of one type fail.
class RecordingPowerAssertions final : public PowerAssertions {
public:
    struct Call {
        enum class Kind : std::uint8_t { create, release };
        Kind kind = Kind::create;
        PowerAssertionType type = PowerAssertionType::preventSystemSleep;
        std::string name;
        std::uint32_t id = 0;
        int code = 0;
    };

    PowerAssertionResult create(PowerAssertionType type, std::string_view name) override;
    bool release(std::uint32_t id) override;
    std::vector<HeldPowerAssertion> held() const override;

    // Later creations of `type` answer `code` (0 restores success).
    void setResult(PowerAssertionType type, int code);
    // Every create and every release of a held id, in order.
    const std::vector<Call>& calls() const noexcept { return calls_; }
    std::size_t heldCount(PowerAssertionType type) const;

private:
    std::map<PowerAssertionType, int> results_;
    std::vector<HeldPowerAssertion> held_;
    std::vector<Call> calls_;
    std::uint32_t nextId_ = 1;
};

}  // namespace bexil
