#include "platform/PowerAssertions.hpp"

namespace bexil {

std::string_view rawValue(PowerAssertionType type) noexcept {
    switch (type) {
    case PowerAssertionType::preventUserIdleDisplaySleep: return "PreventUserIdleDisplaySleep";
    case PowerAssertionType::preventSystemSleep: return "PreventSystemSleep";
    }
    return {};
}

}  // namespace bexil
