#pragma once

#include <csignal>

#include "platform/ChildProcess.hpp"

namespace bexil {

// The POSIX signal behind a portable process signal.
inline int signalNumber(ProcessSignal signal) noexcept {
    switch (signal) {
    case ProcessSignal::interrupt: return SIGINT;
    case ProcessSignal::terminate: return SIGTERM;
    case ProcessSignal::kill: return SIGKILL;
    case ProcessSignal::hangup: return SIGHUP;
    case ProcessSignal::probe: return 0;
    }
    return SIGTERM;
}

}  // namespace bexil
