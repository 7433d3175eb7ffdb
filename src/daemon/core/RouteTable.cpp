/*
 * Stores a route only while its action's owner count is one, so later owners never replace it.
 */
#include "daemon/core/RouteTable.hpp"

namespace bexil {

void RouteTable::add(std::string_view owner, PacketRoutes routes) {
    for (auto& route : routes) {
        auto at = index(route.action);
        owners_[at].push_back(owner);
        if (owners_[at].size() == 1) routes_[at] = std::move(route);
    }
}

}  // namespace bexil
