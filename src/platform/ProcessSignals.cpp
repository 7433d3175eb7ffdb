#include "platform/ProcessSignals.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace bexil {

namespace {

struct Sequence;

// Holds the sequences that wait on one execution context. The context
// ending ends them too: none outlives the executor its child works on.
class PendingSequences final : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit PendingSequences(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context) {}
    ~PendingSequences() override { release(); }

    // False once the context is shutting down: nothing would fire any more.
    bool hold(const std::shared_ptr<Sequence>& sequence) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        held_.emplace(sequence.get(), sequence);
        return true;
    }

    // The sequence may go once it is done.
    std::shared_ptr<Sequence> letGo(const Sequence* sequence) {
        std::lock_guard lock(mutex_);
        auto it = held_.find(sequence);
        if (it == held_.end()) return nullptr;
        auto owned = std::move(it->second);
        held_.erase(it);
        return owned;
    }

private:
    void shutdown() override { release(); }
    void release();

    std::mutex mutex_;
    bool closed_ = false;
    std::unordered_map<const Sequence*, std::shared_ptr<Sequence>> held_;
};

struct Sequence : std::enable_shared_from_this<Sequence> {
    std::shared_ptr<ChildProcess> child;
    Clock* clock = nullptr;
    std::vector<SignalStep> steps;
    bool toGroup = false;
    std::size_t next = 0;
    Clock::Duration elapsed{};
    std::unique_ptr<ScheduledTimer> timer;
    PendingSequences* pending = nullptr;

    void run() {
        while (next < steps.size()) {
            auto wait = steps[next].after - elapsed;
            if (wait > Clock::Duration::zero()) {
                // The context's book holds the sequence while it waits, not
                // the timer: a timer that held it would keep it, and the
                // child, past the context.
                if (!pending)
                    pending = &boost::asio::use_service<PendingSequences>(
                        boost::asio::query(child->executor(), boost::asio::execution::context));
                if (!pending->hold(shared_from_this())) {
                    finishNow();
                    return;
                }
                std::weak_ptr<Sequence> weak = shared_from_this();
                timer = clock->schedule(child->executor(), wait, [weak, wait] {
                    auto self = weak.lock();
                    if (!self) return;
                    self->pending->letGo(self.get());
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

    // The context ends, and no timer of it would fire: what is left goes
    // out now rather than never.
    void finishNow() {
        timer.reset();
        while (next < steps.size() && fireNext()) {}
    }
};

void PendingSequences::release() {
    std::unordered_map<const Sequence*, std::shared_ptr<Sequence>> held;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        held.swap(held_);
    }
    for (auto& [key, sequence] : held) sequence->finishNow();
}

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
