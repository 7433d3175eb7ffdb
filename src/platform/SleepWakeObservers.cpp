#include "platform/SleepWakeObservers.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>

namespace bexil {

struct SleepWakeObservers::State {
    struct Entry {
        std::uint64_t id;
        SleepWakeEvent event;
        boost::asio::any_io_executor executor;
        std::shared_ptr<const std::function<void()>> callback;
        std::shared_ptr<std::atomic<bool>> active;
    };

    mutable std::mutex mutex;
    std::vector<Entry> entries;
    std::uint64_t nextId = 1;
};

namespace {

class Observation final : public SleepWakeObservation {
public:
    Observation(std::weak_ptr<SleepWakeObservers::State> state, std::uint64_t id,
                std::shared_ptr<std::atomic<bool>> active)
        : state_(std::move(state)), id_(id), active_(std::move(active)) {}

    ~Observation() override {
        active_->store(false);
        if (auto state = state_.lock()) {
            std::lock_guard lock(state->mutex);
            std::erase_if(state->entries, [this](const auto& e) { return e.id == id_; });
        }
    }

private:
    std::weak_ptr<SleepWakeObservers::State> state_;
    std::uint64_t id_;
    std::shared_ptr<std::atomic<bool>> active_;
};

}  // namespace

SleepWakeObservers::SleepWakeObservers() : state_(std::make_shared<State>()) {}

SleepWakeObservers::~SleepWakeObservers() = default;

std::unique_ptr<SleepWakeObservation> SleepWakeObservers::add(SleepWakeEvent event,
                                                              boost::asio::any_io_executor executor,
                                                              std::function<void()> callback) {
    auto active = std::make_shared<std::atomic<bool>>(true);
    std::lock_guard lock(state_->mutex);
    auto id = state_->nextId++;
    state_->entries.push_back(
        {id, event, std::move(executor), std::make_shared<const std::function<void()>>(std::move(callback)), active});
    return std::make_unique<Observation>(state_, id, std::move(active));
}

void SleepWakeObservers::notify(SleepWakeEvent event) {
    std::vector<State::Entry> targets;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& e : state_->entries) {
            if (e.event == event) targets.push_back(e);
        }
    }
    for (auto& target : targets) {
        boost::asio::post(target.executor, [callback = target.callback, active = target.active] {
            if (active->load() && *callback) (*callback)();
        });
    }
}

std::size_t SleepWakeObservers::count(SleepWakeEvent event) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(state_->entries.begin(), state_->entries.end(),
                                                  [event](const auto& e) { return e.event == event; }));
}

}  // namespace bexil
