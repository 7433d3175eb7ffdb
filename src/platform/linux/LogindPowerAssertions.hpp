#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/PowerAssertions.hpp"

namespace bexil {

class SystemBus;

// Power assertions as logind inhibitor locks (who "Bexil", mode "block", why
// the assertion's name): the display assertion inhibits "idle", the system
// assertion inhibits "sleep", so the daemon's pair holds "sleep:idle". A lock
// lasts while its descriptor is open; release closes it.
//
// When no bus answers, or the bus has no logind (a container), nothing can
// hold the lock: the assertion fails with kNoPowerService and is not held.
// A logind that refuses the lock is a failure with its negative errno.
class LogindPowerAssertions final : public PowerAssertions {
public:
    // nullopt: the system bus; otherwise the D-Bus address to talk to.
    explicit LogindPowerAssertions(std::optional<std::string> busAddress = std::nullopt);
    ~LogindPowerAssertions() override;
    LogindPowerAssertions(const LogindPowerAssertions&) = delete;
    LogindPowerAssertions& operator=(const LogindPowerAssertions&) = delete;

    PowerAssertionResult create(PowerAssertionType type, std::string_view name) override;
    bool release(std::uint32_t id) override;
    std::vector<HeldPowerAssertion> held() const override;

private:
    struct Lock {
        HeldPowerAssertion assertion;
        int fd = -1;
    };

    std::uint32_t record(PowerAssertionType type, std::string_view name, int fd);

    std::optional<std::string> busAddress_;
    std::unique_ptr<SystemBus> bus_;
    std::vector<Lock> locks_;
    std::uint32_t nextId_ = 1;
};

// The inhibitor "what" of each assertion type: "idle" or "sleep".
std::string_view logindInhibitWhat(PowerAssertionType type) noexcept;

}  // namespace bexil
