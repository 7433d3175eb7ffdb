/*
 * Looks up a captured variable; one set to an empty string comes back present, not absent.
 */
#include "platform/HostEnvironment.hpp"

namespace bexil {

std::optional<std::string> HostEnvironment::variable(const std::string& name) const {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
}

}  // namespace bexil
