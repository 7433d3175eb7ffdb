#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "daemon/core/families/PacketRoute.hpp"
#include "shared/protocol/WSAction.hpp"

namespace bexil {

// Every action's route, indexed by action: built once from the tables of
// the daemon and its families, then read once per packet. An action no
// table names is answered as unknown; the owners of each action are kept
// so a test can hold every action to exactly one.
class RouteTable {
public:
    // Adds the routes of one owner; an action that already has a route keeps
    // it, and the second owner is recorded all the same.
    void add(std::string_view owner, PacketRoutes routes);

    const PacketRoute& operator[](WSAction action) const noexcept { return routes_[index(action)]; }
    // The owners whose tables name the action.
    const std::vector<std::string_view>& owners(WSAction action) const noexcept { return owners_[index(action)]; }

private:
    static std::size_t index(WSAction action) noexcept { return static_cast<std::size_t>(action); }

    std::array<PacketRoute, kWSActionCount> routes_{};
    std::array<std::vector<std::string_view>, kWSActionCount> owners_{};
};

}  // namespace bexil
