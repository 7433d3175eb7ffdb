#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace bexil {

// Makes room on a TCP port held by an earlier instance of this program (a
// daemon that did not shut down). Only a process that listens on the port,
// runs as the same user and runs this program's executable is ended; any
// other holder makes the port busy.
class PortReclaimer {
public:
    enum class Outcome {
        free,       // nobody listens on the port
        reclaimed,  // earlier instances were sent SIGTERM
        busy,       // another program (or another user) listens on it
    };

    virtual ~PortReclaimer() = default;

    // Scans and signals; returns at once without waiting for the ended
    // processes to let go of the port.
    virtual Outcome reclaim(std::uint16_t port) = 0;
};

}  // namespace bexil
