#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/SystemBus.hpp"

namespace bexil {

// One accessible object on the accessibility bus: the connection that serves
// it and its object path.
struct AtspiObject {
    std::string busName;
    std::string path;
    bool operator==(const AtspiObject&) const = default;
};

struct AtspiExtents {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// Typed calls of the accessibility interfaces over one connection to the
// accessibility bus; every call gives up after the connection's time-out.
// Answers that fail or have the wrong type come back empty. Not thread-safe:
// one thread uses it.
class AtspiConnection {
public:
    static constexpr const char* kRegistry = "org.a11y.atspi.Registry";
    static constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";

    // Roles and states as the accessibility interfaces number them.
    enum Role : std::uint32_t {
        kRoleLabel = 29,
        kRolePasswordText = 40,
        kRolePushButton = 43,
        kRoleText = 61,
        kRoleEntry = 79,
        kRoleStatic = 116,
    };
    enum State : std::uint32_t { kStateIconified = 15, kStateVisible = 30 };

    // Nothing when no bus answers at the address.
    static std::unique_ptr<AtspiConnection> connect(const std::string& address, std::chrono::milliseconds callTimeout);

    std::optional<std::vector<AtspiObject>> children(const AtspiObject& object);
    std::optional<std::uint32_t> role(const AtspiObject& object);
    std::optional<std::string> name(const AtspiObject& object);
    // Bit n of the state set is bit n % 64 of the result (the set has fewer
    // than 64 states).
    std::optional<std::uint64_t> states(const AtspiObject& object);
    std::optional<AtspiExtents> screenExtents(const AtspiObject& object);
    // The process behind a connection of the bus.
    std::optional<std::int32_t> processId(const std::string& busName);
    // Runs the object's press (or click, or activate) action, else its first
    // action; false when it has none or refuses.
    bool press(const AtspiObject& object);

    // True once a call found the link to the bus itself gone.
    bool broken() const noexcept { return broken_; }

private:
    class Reply;

    explicit AtspiConnection(std::unique_ptr<SystemBus> bus) : bus_(std::move(bus)) {}
    void noteError();
    // Calls `member` of `interface` on the object into `reply`; false when
    // the object's names are not valid or the call fails.
    template <class... Args>
    bool call(Reply& reply, const AtspiObject& object, const char* interface, const char* member, const char* types,
              Args... args);

    std::unique_ptr<SystemBus> bus_;
    bool broken_ = false;
};

// The session's accessibility bus: AT_SPI_BUS_ADDRESS, else the address the
// bus launcher hands out on the session bus (DBUS_SESSION_BUS_ADDRESS, else
// $XDG_RUNTIME_DIR/bus). Empty variables count as unset; nothing when no
// address is found within `timeout`.
std::optional<std::string> accessibilityBusAddress(const std::function<std::optional<std::string>(const char*)>& getenv,
                                                   std::chrono::milliseconds timeout);

}  // namespace bexil
