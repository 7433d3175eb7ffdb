#pragma once

namespace bexil {

// Keeps a descriptor out of child processes: a shell or agent the daemon
// starts must not inherit its listening or client sockets.
bool setCloseOnExec(int descriptor) noexcept;

}  // namespace bexil
