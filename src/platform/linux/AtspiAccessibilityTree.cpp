#include "platform/linux/AtspiAccessibilityTree.hpp"

#include <cstdlib>

namespace bexil {

AtspiAccessibilityTree::AtspiAccessibilityTree(GetEnv getenv) : getenv_(std::move(getenv)) {
    if (!getenv_)
        getenv_ = [](const char* name) -> std::optional<std::string> {
            const char* value = std::getenv(name);
            return value ? std::optional<std::string>(value) : std::nullopt;
        };
}

std::string AtspiAccessibilityTree::unavailableReason() {
    auto bus = getenv_("AT_SPI_BUS_ADDRESS");
    auto session = getenv_("DBUS_SESSION_BUS_ADDRESS");
    if ((!bus || bus->empty()) && (!session || session->empty()))
        return "this session has no accessibility bus; system dialogs are not detected";
    return "reading dialogs over the accessibility bus is not supported; system dialogs are not detected";
}

}  // namespace bexil
