#pragma once

#include <memory>
#include <optional>

namespace bexil::terminal {

class PortMonitorService;

// The terminal family's per-run dev-server service and the developer tools'
// last CPU reading. Owned by the terminal family; main actor.
struct DevServerBook {
    struct CPUTicks {
        double user = 0;
        double system = 0;
        double idle = 0;
        double nice = 0;
    };

    // Made by each start, before packets can arrive.
    std::shared_ptr<PortMonitorService> portMonitor;
    std::optional<CPUTicks> previousCPUTicks;
};

}  // namespace bexil::terminal
