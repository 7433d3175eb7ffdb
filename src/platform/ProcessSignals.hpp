#pragma once

#include <memory>
#include <vector>

#include "platform/ChildProcess.hpp"
#include "platform/Clock.hpp"

namespace bexil {

// One step of ending a child: `signal` goes out `after` the sequence began,
// but only while the child still runs.
struct SignalStep {
    Clock::Duration after;
    ProcessSignal signal;
};

// Sends the steps in order on the child's executor, timed by `clock`. The
// sequence holds the child, not its owner, and stops at the first step that
// finds the child ended (with `toGroup`, every member of its group). Steps
// with no delay are sent before this returns; steps still waiting when the
// executor's context ends are sent then, and the sequence goes with it.
void sendSignalsWithGrace(std::shared_ptr<ChildProcess> child, Clock& clock, std::vector<SignalStep> steps,
                          bool toGroup = false);

}  // namespace bexil
