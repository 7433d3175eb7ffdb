#include "platform/ProcessSignals.hpp"

#include <algorithm>

namespace bexil {

namespace {

struct Sequence : std::enable_shared_from_this<Sequence> {
    std::shared_ptr<ChildProcess> child;
    Clock* clock = nullptr;
    std::vector<SignalStep> steps;
    bool toGroup = false;
    std::size_t next = 0;
    Clock::Duration elapsed{};
    std::unique_ptr<ScheduledTimer> timer;

    void run() {
        while (next < steps.size()) {
            auto wait = steps[next].after - elapsed;
            if (wait > Clock::Duration::zero()) {
                // The timer's callback keeps the sequence alive until it fires.
                timer = clock->schedule(child->executor(), wait, [self = shared_from_this(), wait] {
                    self->elapsed += wait;
                    if (self->fireNext()) self->run();
                });
                return;
            }
            if (!fireNext()) return;
        }
    }

    bool fireNext() {
        const auto& step = steps[next++];
        // A group outlives its leader: it is done once a signal finds nobody.
        bool reached = toGroup ? child->signalGroup(step.signal) : child->isRunning() && child->signal(step.signal);
        if (!reached) next = steps.size();
        return reached;
    }
};

}  // namespace

void sendSignalsWithGrace(std::shared_ptr<ChildProcess> child, Clock& clock, std::vector<SignalStep> steps,
                          bool toGroup) {
    if (!child || steps.empty()) return;
    std::stable_sort(steps.begin(), steps.end(),
                     [](const SignalStep& a, const SignalStep& b) { return a.after < b.after; });
    auto sequence = std::make_shared<Sequence>();
    sequence->child = std::move(child);
    sequence->clock = &clock;
    sequence->steps = std::move(steps);
    sequence->toGroup = toGroup;
    sequence->run();
}

}  // namespace bexil
