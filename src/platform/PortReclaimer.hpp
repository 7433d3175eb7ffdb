#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bexil {

// Makes room on a TCP port held by an earlier instance of this program (a
// daemon that did not shut down). Only a process that listens on the port,
// runs as the same user and runs this program's executable is ended; any
// other holder makes the port busy. The result names the holders, so the
// user learns what was ended or what holds the port.
class PortReclaimer {
public:
    enum class Outcome {
        free,       // nobody listens on the port
        reclaimed,  // earlier instances were sent SIGTERM
        busy,       // another program (or another user) listens on it
    };

    // A process that listens on the port, as far as this user can see it.
    struct Holder {
        int pid = 0;           // 0: no process of this user holds the socket
        std::string program;   // its executable (a path); empty when unseen
        unsigned uid = 0;      // the socket's owner
        std::string userName;  // the owner's login name, where known
    };

    struct Result {
        Outcome outcome = Outcome::free;
        // Reclaimed: the processes ended. Busy: what holds the port.
        std::vector<Holder> holders;
    };

    virtual ~PortReclaimer() = default;

    // Scans and signals; returns at once without waiting for the ended
    // processes to let go of the port.
    virtual Result reclaim(std::uint16_t port) = 0;
};

}  // namespace bexil
